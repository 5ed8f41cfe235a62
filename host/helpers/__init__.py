"""Helpers of the host application: tile arithmetic and JSON response envelopes."""
