// Bundles the viewer page through esbuild's JavaScript API. The API finds esbuild's native binary
// in both layouts npm leaves: with --ignore-scripts bin/esbuild is a node script, after a plain
// `npm ci` or `npm install` esbuild's install script has replaced it by the native binary, which
// node cannot run.
//   node bundle.js <outfile>   writes the page bundle
//   node bundle.js --version   runs esbuild once and prints its version (the build's check)
'use strict';
const path = require('path');

let esbuild;
try {
  esbuild = require('esbuild');
} catch (error) {
  console.error(`esbuild cannot be loaded from ${path.join(__dirname, 'node_modules')}: ${error.message}`);
  process.exit(1);
}

const argument = process.argv[2];
if (argument === '--version') {
  try {
    esbuild.transformSync('');  // starts the native binary: the package alone may be there without it
  } catch (error) {
    console.error(`esbuild does not run: ${error.message.split('\n')[0]}`);
    process.exit(1);
  }
  console.log(esbuild.version);
} else if (!argument) {
  console.error('usage: node bundle.js <outfile> | --version');
  process.exit(2);
} else {
  esbuild
    .build({
      entryPoints: [path.join(__dirname, 'src', 'main.js')],
      bundle: true,
      format: 'iife',
      minify: true,
      logLevel: 'warning',
      outfile: argument,
    })
    .catch(() => process.exit(1));  // esbuild has printed the errors
}
