#!/usr/bin/env python3
"""What each build of the library costs a real client in instructions, from
scripts/bench-client-instructions.sh's callgrind runs: per client and arm,
the instructions per item against the host alone's, and the library's own
functions (those in the build's file) per call and per block."""
import argparse
import collections
import glob
import json
import os
import re
import sys


def read_callgrind(path):
    """Exclusive instructions and calls per (object, function)."""
    names = {'ob': {}, 'fn': {}}
    excl = collections.Counter()
    calls = collections.Counter()
    ob = fn = cob = cfn = None
    after_calls = False

    def named(kind, text):
        m = re.match(r'\((\d+)\)(?: (.*))?$', text)
        if not m:
            return text
        key, name = m.groups()
        if name:
            names[kind][key] = name
        return names[kind].get(key, key)

    with open(path, errors='replace') as f:
        for line in f:
            line = line.rstrip('\n')
            if line.startswith('ob='):
                ob = named('ob', line[3:])
            elif line.startswith('fn='):
                fn = named('fn', line[3:])
                cob = None
            elif line.startswith('cob='):
                cob = named('ob', line[4:])
            elif line.startswith('cfn='):
                cfn = named('fn', line[4:])
            elif line.startswith('calls='):
                calls[(cob or ob, cfn)] += int(line[6:].split()[0])
                after_calls = True
            elif line and (line[0].isdigit() or line[0] in '+-*'):
                parts = line.split()
                if after_calls:
                    # The line after calls= is the call's inclusive cost.
                    after_calls = False
                    cob = None
                    continue
                if len(parts) >= 2:
                    excl[(ob, fn)] += int(parts[-1])
    return excl, calls


def short(name):
    name = re.sub(r'heapfunnel::(zonemap::)?(\(anonymous namespace\)::)?', '', name)
    return re.sub(r'\(.*', '', name)


LABELS = {'host_only': 'host alone', 'scalable': 'scalable, now', 'landed_scalable': 'scalable, 0189cf7',
          'before_scalable': 'scalable, old layout (110571f)', 'final': 'design'}
ORDER = ('host_only', 'scalable', 'landed_scalable', 'before_scalable', 'final')


def tables(results):
    """Markdown: per client, each arm's instructions per item against the host
    alone's, then each build's own functions per call and per block."""
    out = []
    for client in sorted(results):
        arms = results[client]
        names = [a for a in ORDER if a in arms] + sorted(a for a in arms if a not in ORDER)
        host = arms.get('host_only')
        out += [f'\n#### {client}: instructions, one thread, {host["items"] if host else "?"} items\n',
                '| arm | per item | host alone / arm | the library, per block |', '| --- | --- | --- | --- |']
        for arm in names:
            r = arms[arm]
            per_item = r['instructions'] / r['items']
            if arm == 'host_only':
                out.append(f'| {LABELS[arm]} | {per_item:,.0f} | 1 | - |')
                continue
            ratio = host['instructions'] / host['items'] / per_item if host else float('nan')
            lib = sum(f['instructions'] for f in r['functions'].values()) / r['blocks']
            r['per_item'], r['ratio'], r['library_per_block'] = per_item, ratio, lib
            out.append(f'| {LABELS.get(arm, arm)} | {per_item:,.0f} | {ratio:.3f} | {lib:.1f} |')
        for arm in names:
            r = arms[arm]
            if not r['functions']:
                continue
            out += [f'\n{client}, {LABELS.get(arm, arm)}: its functions (exclusive counts), per call and per '
                    f'block ({r["blocks"]:,.0f} blocks)\n',
                    '| function | calls per block | instructions per call | instructions per block |',
                    '| --- | --- | --- | --- |']
            for name, f in sorted(r['functions'].items(), key=lambda kv: -kv[1]['instructions']):
                if f['instructions'] / r['blocks'] < 0.05:
                    continue
                per_call = f['instructions'] / f['calls'] if f['calls'] else float('nan')
                out.append(f'| `{name}` | {f["calls"] / r["blocks"]:.3f} | {per_call:.1f} | '
                           f'{f["instructions"] / r["blocks"]:.1f} |')
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument('dir')
    parser.add_argument('--json')
    args = parser.parse_args()
    libraries = {}
    for entry in os.environ.get('BENCH_LIBRARIES', '').split(','):
        if '=' in entry:
            name, path = entry.split('=', 1)
            libraries[name.split(':')[0]] = os.path.realpath(path)
    results = {}
    for out in sorted(glob.glob(os.path.join(args.dir, '*--*.out'))):
        client, arm = os.path.basename(out)[:-4].split('--')
        with open(out[:-4] + '.json') as f:
            run = json.load(f)['runs'][0]
        if run['error']:
            sys.exit(f'{client} {arm}: {run["error"]}')
        excl, calls = read_callgrind(out)
        items = run['items']
        blocks = items * run['blocks_per_item']
        functions = {}
        library = libraries.get(arm)
        for (ob, fn), ir in excl.items():
            if library and ob and os.path.realpath(ob) == library and ir > 0:
                c = calls.get((ob, fn), 0)
                functions[short(fn)] = {'instructions': ir, 'calls': c}
        results.setdefault(client, {})[arm] = {
            'items': items, 'blocks': blocks, 'instructions': sum(excl.values()), 'functions': functions}
    print("\n".join(tables(results)))
    if args.json:
        with open(args.json, 'w') as f:
            json.dump(results, f, indent=1)


if __name__ == '__main__':
    main()
