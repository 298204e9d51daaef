#!/usr/bin/env python3
"""Checks the PromQL of the dashboard and of the alert rules against a real scrape.

Every expression must parse (promtool checks a rules file holding the dashboard's
expressions as recording rules) and may name only the series that the scrape exposes, with
only the labels those series carry: a renamed metric or label would otherwise leave a panel
empty or an alert silent without any error.

usage: check-promql.py SCRAPE_FILE RULES_FILE DASHBOARD_FILE
"""
import json
import re
import subprocess
import sys
import tempfile

import yaml

# Grafana's variables, replaced by a value of the same kind so that promtool can parse.
GRAFANA_VARIABLES = {"$__rate_interval": "5m", "$__interval": "1m", "$__range": "1h"}
# Series that Prometheus makes itself for every scrape.
SCRAPE_SERIES = {"up", "scrape_samples_scraped", "scrape_duration_seconds",
                 "scrape_series_added", "scrape_samples_post_metric_relabeling"}
# Labels that the scrape adds to every series of a target.
TARGET_LABELS = {"job", "instance"}
KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and",
            "or", "unless", "offset", "inf", "nan"}

SERIES_LINE = re.compile(r"^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? ")
LABEL_NAME = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="')
STRING = re.compile(r'"(?:[^"\\]|\\.)*"')
SELECTOR = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)\s*\{([^}]*)\}")
MATCHER = re.compile(r"([a-zA-Z_][a-zA-Z0-9_]*)\s*(=~|!~|!=|=)")
IDENTIFIER = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")


def scraped_labels(path):
    """Metric name -> the label names its series carry in the scrape."""
    labels = {}
    with open(path) as scrape:
        for line in scrape:
            match = SERIES_LINE.match(line)
            if match:
                names = labels.setdefault(match.group(1), set())
                names.update(LABEL_NAME.findall(match.group(2) or ""))
    return labels


def metric_names(expr):
    """The series names an expression reads (functions, keywords and labels left out)."""
    text = STRING.sub('""', expr)
    text = re.sub(r"\{[^}]*\}", " ", text)
    text = re.sub(r"\[[^\]]*\]", " ", text)
    text = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", text)
    names = set()
    for match in IDENTIFIER.finditer(text):
        followed_by = text[match.end():].lstrip()[:1]
        if followed_by != "(" and match.group(0).lower() not in KEYWORDS:
            names.add(match.group(0))
    return names


def problems_of(where, expr, labels, recorded):
    found = []
    for name in sorted(metric_names(expr)):
        if name not in labels and name not in recorded and name not in SCRAPE_SERIES:
            found.append(f"{where}: {name} is not in the scrape")
    for name, matchers in SELECTOR.findall(STRING.sub('""', expr)):
        if name not in labels:
            continue
        for label, _ in MATCHER.findall(matchers):
            if label not in labels[name] | TARGET_LABELS:
                found.append(f"{where}: {name} has no label {label}")
    return found


def dashboard_expressions(dashboard):
    def panels_of(panels):
        for panel in panels:
            yield panel
            yield from panels_of(panel.get("panels", []))
    for panel in panels_of(dashboard["panels"]):
        for target in panel.get("targets", []):
            expr = target["expr"]
            for variable, value in GRAFANA_VARIABLES.items():
                expr = expr.replace(variable, value)
            yield f'dashboard panel "{panel["title"]}" {target["refId"]}', expr


def main():
    scrape, rules_path, dashboard_path = sys.argv[1:4]
    labels = scraped_labels(scrape)
    with open(rules_path) as rules_file:
        rules = [rule for group in yaml.safe_load(rules_file)["groups"] for rule in group["rules"]]
    recorded = {rule["record"] for rule in rules if "record" in rule}
    with open(dashboard_path) as dashboard_file:
        panels = list(dashboard_expressions(json.load(dashboard_file)))
    if not panels:
        sys.exit(f"{dashboard_path}: no expression found")

    with tempfile.NamedTemporaryFile("w", suffix=".yml") as generated:
        yaml.safe_dump({"groups": [{"name": "dashboard", "rules": [
            {"record": f"dashboard:expression_{i}", "expr": expr}
            for i, (_, expr) in enumerate(panels)]}]}, generated)
        generated.flush()
        parsed = subprocess.run(["promtool", "check", "rules", generated.name],
                                capture_output=True, text=True)
    problems = [] if parsed.returncode == 0 else [f"dashboard: {parsed.stdout}{parsed.stderr}"]

    for where, expr in panels:
        problems += problems_of(where, expr, labels, recorded=set())
    for rule in rules:
        where = f'rule {rule.get("record") or rule.get("alert")}'
        problems += problems_of(where, rule["expr"], labels, recorded)

    for problem in problems:
        print(problem)
    print(f"{len(panels)} dashboard expressions and {len(rules)} rules checked against "
          f"{len(labels)} scraped series names, {len(problems)} problems")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
