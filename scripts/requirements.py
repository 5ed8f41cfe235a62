"""The requirements named in pyproject.toml, one a line, for the virtual
environments: the build requirements, the runtime dependencies and the
optional groups asked for (e.g. `test serve`). pyproject.toml is the one list;
constraints.txt pins each name per interpreter, and a name it does not pin
for the running interpreter is an error here, so the two cannot drift apart.

    python scripts/requirements.py test serve
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def _arrays(text):
    """Every `key = [ "...", ... ]` array of strings, by table and key (the
    subset of TOML pyproject.toml uses; tomllib only arrives in 3.11)."""
    arrays, table = {}, ""
    for match in re.finditer(r'^\[([^\]]+)\]\s*$|^([\w.-]+)\s*=\s*\[(.*?)\]\s*$', text, re.M | re.S):
        if match.group(1):
            table = match.group(1).strip()
        else:
            arrays[(table, match.group(2))] = re.findall(r'"([^"]*)"', match.group(3))
    return arrays


def _name(requirement):
    return re.match(r"[A-Za-z0-9._-]+", requirement).group(0).lower().replace("_", "-")


def _pinned_names():
    """Names that constraints.txt pins for the running interpreter."""
    names = set()
    with open(os.path.join(ROOT, "constraints.txt")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            pin, _, marker = line.partition(";")
            if _applies(marker):
                names.add(_name(pin))
    return names


_COMPARE = {"<": lambda a, b: a < b, "<=": lambda a, b: a <= b, ">": lambda a, b: a > b,
            ">=": lambda a, b: a >= b, "==": lambda a, b: a == b, "!=": lambda a, b: a != b}


def _applies(marker):
    """A marker of the one form both files use: `python_version <op> "X.Y"`
    (either quotes; empty: always)."""
    marker = marker.strip()
    if not marker:
        return True
    match = re.match(r'python_version\s*(<=|>=|==|!=|<|>)\s*["\'](\d+)\.(\d+)["\']$', marker)
    if match is None:
        sys.exit("a marker scripts/requirements.py does not know: %s" % marker)
    return _COMPARE[match.group(1)](sys.version_info[:2], (int(match.group(2)), int(match.group(3))))


def requirements(groups):
    with open(os.path.join(ROOT, "pyproject.toml")) as f:
        arrays = _arrays(f.read())
    found = arrays[("build-system", "requires")] + arrays[("project", "dependencies")]
    for group in groups:
        found += arrays[("project.optional-dependencies", group)]
    return found


def main(groups):
    found = requirements(groups)
    needed = {_name(r) for r in found if _applies(r.partition(";")[2])}
    unpinned = sorted(needed - _pinned_names())
    if unpinned:
        sys.exit("constraints.txt pins no version of %s for Python %d.%d" %
                 (", ".join(unpinned), sys.version_info[0], sys.version_info[1]))
    print("\n".join(found))


if __name__ == "__main__":
    main(sys.argv[1:])
