#!/usr/bin/env bash
# Checks that every link of the user's guide, the changelog and docs/ leads
# somewhere: a file or folder of the checkout, and an anchor that one of that
# file's headings makes (as GitHub makes them: lower case, punctuation gone,
# blanks as hyphens). Links to the web are left alone.
#
#   scripts/check-docs.sh
set -euo pipefail
cd "$(dirname "$0")/.."
python3 - README.md CHANGELOG.md docs/*.md <<'PY'
import os, re, sys

def anchors(path):
    found, inCode = set(), False
    for line in open(path, encoding='utf-8'):
        if line.startswith('```'):
            inCode = not inCode
        heading = re.match(r'#+\s+(.*)', line)
        if heading and not inCode:
            text = heading.group(1).strip().lower()
            found.add(re.sub(r'[^\w\- ]', '', text).replace(' ', '-'))
    return found

failures = 0
for page in sys.argv[1:]:
    text = re.sub(r'```.*?```', '', open(page, encoding='utf-8').read(), flags=re.S)
    for target in re.findall(r'\]\(([^)\s]+)\)', text):
        if re.match(r'[a-z]+://', target):
            continue
        path, _, anchor = target.partition('#')
        path = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
        if not os.path.exists(path):
            print(f'check-docs: {page}: {target}: no such file', file=sys.stderr)
            failures += 1
        elif anchor and (not path.endswith('.md') or anchor not in anchors(path)):
            print(f'check-docs: {page}: {target}: no such heading', file=sys.stderr)
            failures += 1
sys.exit(1 if failures else 0)
PY
echo "check-docs: every link leads somewhere"
