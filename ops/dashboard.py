#!/usr/bin/env python3
"""Writes ops/grafana-dashboard.json, the operator's dashboard of kavu's metrics.

    python3 ops/dashboard.py        # rewrite the JSON after changing a panel here

Each panel is one PromQL expression (or a few); the table below is the only
place they are written.
"""
import json
import os

RATE = "[5m]"
PANELS = [
    ("Cache hit ratio by layer", "percentunit", [
        ('sum by (layer) (rate(kavu_requests_total{cache="hit"}%s)) / '
         'sum by (layer) (rate(kavu_requests_total{cache=~"hit|miss"}%s))' % (RATE, RATE), "{{layer}}")]),
    ("Requests per second by route and status", "reqps", [
        ("sum by (route, status) (rate(kavu_requests_total%s))" % RATE, "{{route}} {{status}}")]),
    ("p50 / p99 latency by route", "s", [
        ("histogram_quantile(0.5, sum by (le, route) (rate(kavu_request_duration_seconds_bucket%s)))" % RATE,
         "p50 {{route}}"),
        ("histogram_quantile(0.99, sum by (le, route) (rate(kavu_request_duration_seconds_bucket%s)))" % RATE,
         "p99 {{route}}")]),
    ("p99 tile latency by zoom band", "s", [
        ('histogram_quantile(0.99, sum by (le, zoom) (rate(kavu_request_duration_seconds_bucket'
         '{route=~"xyz|composite"}%s)))' % RATE, "z {{zoom}}")]),
    ("p99 tile latency by layer", "s", [
        ('histogram_quantile(0.99, sum by (le, layer) (rate(kavu_request_duration_seconds_bucket'
         '{route=~"xyz|bbox"}%s)))' % RATE, "{{layer}}")]),
    ("Rate-limit refusals (429)", "reqps", [
        ("sum by (route) (rate(kavu_rate_limit_refusals_total%s))" % RATE, "{{route}}")]),
    ("Database time-outs and errors", "ops", [
        ("sum(rate(kavu_db_timeouts_total%s))" % RATE, "time-outs"),
        ("sum by (sqlstate_class) (rate(kavu_db_errors_total%s))" % RATE, "SQLSTATE {{sqlstate_class}}")]),
    ("Tile statement p99 by layer and zoom band", "s", [
        ("histogram_quantile(0.99, sum by (le, layer, zoom) (rate(kavu_db_statement_duration_seconds_bucket%s)))"
         % RATE, "{{layer}} z {{zoom}}")]),
    ("Database pool", "short", [
        ("sum(kavu_db_pool_checked_out)", "checked out"), ("sum(kavu_db_pool_size)", "held")]),
    ("Redis failures by operation and kind", "ops", [
        ("sum by (operation, kind) (rate(kavu_redis_failures_total%s))" % RATE, "{{operation}} {{kind}}")]),
    ("Redis p99 by operation", "s", [
        ("histogram_quantile(0.99, sum by (le, operation) (rate(kavu_redis_duration_seconds_bucket%s)))" % RATE,
         "{{operation}}")]),
    ("Invalidations and keys dropped by cause", "ops", [
        ("sum by (cause) (rate(kavu_invalidations_total%s))" % RATE, "invalidations {{cause}}"),
        ("sum by (cause) (rate(kavu_invalidated_keys_total%s))" % RATE, "keys {{cause}}")]),
    ("Survey plans: drawn, failed, p99", "short", [
        ("sum by (kind) (rate(kavu_plans_total%s))" % RATE, "drawn {{kind}}"),
        ("sum by (kind) (rate(kavu_plan_failures_total%s))" % RATE, "failed {{kind}}"),
        ("histogram_quantile(0.99, sum by (le, kind) (rate(kavu_plan_duration_seconds_bucket%s)))" % RATE,
         "p99 s {{kind}}")]),
]


def dashboard():
    panels = []
    for i, (title, unit, targets) in enumerate(PANELS):
        panels.append({
            "id": i + 1, "type": "timeseries", "title": title,
            "datasource": {"type": "prometheus", "uid": "${datasource}"},
            "gridPos": {"x": 12 * (i % 2), "y": 8 * (i // 2), "w": 12, "h": 8},
            "fieldConfig": {"defaults": {"unit": unit}, "overrides": []},
            "targets": [{"refId": chr(ord("A") + j), "expr": expr, "legendFormat": legend}
                        for j, (expr, legend) in enumerate(targets)],
        })
    return {
        "title": "kavu tiles and plans", "uid": "kavu-overview", "schemaVersion": 38, "version": 1,
        "time": {"from": "now-1h", "to": "now"}, "refresh": "30s", "tags": ["kavu"],
        "templating": {"list": [{"name": "datasource", "type": "datasource", "query": "prometheus",
                                 "label": "Prometheus"}]},
        "panels": panels,
    }


if __name__ == "__main__":
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "grafana-dashboard.json")
    with open(path, "w") as f:
        json.dump(dashboard(), f, indent=2)
        f.write("\n")
    print("wrote " + path)
