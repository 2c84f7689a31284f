#!/usr/bin/env node
// DuckDB as a peer of the benchmarks: the distinct lines of a text file,
// alphabetised (SELECT DISTINCT ... ORDER BY) or in order of first
// occurrence (GROUP BY ... ORDER BY min(rowid)), written with COPY.
//
//   node bench/duckdb_dedupe.cjs DUCKDB_DIR sorted|keep IN OUT [--threads N]
//        [--memory-limit SIZE --temp DIR]
//
// DUCKDB_DIR is the folder where `npm install @duckdb/node-api` was run (see
// bench/README.md). The file is read as one VARCHAR column: no header, no
// quote or escape character, a delimiter byte (0x01) that the lists never
// hold, lines cut at LF. DuckDB reads only valid UTF-8; the scripts hand it a
// UTF-8 twin of a list that is not. An empty line reads as NULL and is
// written back as an empty line (first in the alphabetised order, as in
// `LC_ALL=C sort -u`). VARCHAR compares by bytes, so the alphabetised order is
// byte order. The order-preserving form loads the list into a table first:
// rowid is then the line's position (insertion order is kept by default).
// With --memory-limit the database stays in memory but may spill to --temp.
'use strict';
const path = require('path');

function usage() {
    console.error('usage: duckdb_dedupe.cjs DUCKDB_DIR sorted|keep IN OUT [--threads N] [--memory-limit SIZE --temp DIR]');
    process.exit(2);
}

const args = process.argv.slice(2);
if (args.length < 4) usage();
const [dir, mode, input, output] = args;
const opts = {};
for (let i = 4; i < args.length; i += 2) {
    if (i + 1 >= args.length) usage();
    opts[args[i]] = args[i + 1];
}
if (mode !== 'sorted' && mode !== 'keep') usage();

const { DuckDBInstance } = require(path.join(dir, 'node_modules', '@duckdb', 'node-api'));
const q = (s) => `'${String(s).replace(/'/g, "''")}'`;
const delim = '\x01';
const source = `read_csv(${q(input)}, columns={'line': 'VARCHAR'}, header=false, delim='${delim}', ` +
    `quote='', escape='', new_line='\\n', auto_detect=false, strict_mode=false)`;
const sink = `(FORMAT csv, HEADER false, QUOTE '', ESCAPE '', DELIMITER '${delim}')`;

(async () => {
    const db = await DuckDBInstance.create(':memory:');
    const c = await db.connect();
    if (opts['--threads']) await c.run(`SET threads = ${Number(opts['--threads'])}`);
    if (opts['--memory-limit']) await c.run(`SET memory_limit = ${q(opts['--memory-limit'])}`);
    if (opts['--temp']) await c.run(`SET temp_directory = ${q(opts['--temp'])}`);
    if (mode === 'sorted') {
        await c.run(`COPY (SELECT DISTINCT coalesce(line, '') AS line FROM ${source} ORDER BY line) TO ${q(output)} ${sink}`);
    } else {
        await c.run(`CREATE TABLE list AS SELECT line FROM ${source}`);
        await c.run(`COPY (SELECT coalesce(line, '') AS line FROM list GROUP BY line ORDER BY min(rowid)) ` +
            `TO ${q(output)} ${sink}`);
    }
})().catch((e) => {
    console.error(`duckdb_dedupe: ${e.message.split('\n')[0]}`);
    process.exit(1);
});
