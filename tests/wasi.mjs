#!/usr/bin/env node
// SPDX-FileCopyrightText: The crc8-table authors
// SPDX-License-Identifier: MIT

// Runs a WebAssembly program for WASI (preview 1) under Node.js, as the tests
// and the release's checker do:
//   tests/wasi.mjs PROGRAM.wasm [ARGUMENT...]
// The program gets the arguments, the environment and the three standard
// streams, and its exit status is the process's. Node.js calls WASI
// experimental and says so on standard error, which the program's own
// messages must have to themselves: that warning is not printed.
process.removeAllListeners("warning");
const { readFile } = await import("node:fs/promises");
const { WASI } = await import("node:wasi");

const [program, ...args] = process.argv.slice(2);
const wasi = new WASI({ version: "preview1", args: [program, ...args], env: process.env, returnOnExit: true });
const module = await WebAssembly.compile(await readFile(program));
const imports = { wasi_snapshot_preview1: wasi.wasiImport };
process.exitCode = wasi.start(await WebAssembly.instantiate(module, imports));
