// V8's side of bench/engine/bench.py. Run it under
//   node --no-liftoff --no-wasm-tier-up --no-wasm-lazy-compilation --single-threaded
// so that every function is compiled by TurboFan, eagerly, on this thread.
//
//   compile IN.wasm   times `new WebAssembly.Module(bytes)`; prints "seconds S",
//                     or "refused TEXT" with exit status 3
//   exec IN.wasm N    instantiates, calls run(N) once to warm up, times one
//                     more call; prints "checksum C" (unsigned) and "seconds S"
import { readFileSync } from 'node:fs';

const [mode, path, count] = process.argv.slice(2);
const bytes = readFileSync(path);

function seconds(start) {
  return (Number(process.hrtime.bigint() - start) / 1e9).toFixed(9);
}

if (mode === 'compile') {
  const start = process.hrtime.bigint();
  try {
    new WebAssembly.Module(bytes);
  } catch (error) {
    console.log(`refused ${String(error.message).replace(/\s+/g, ' ')}`);
    process.exit(3);
  }
  const elapsed = seconds(start);
  console.log(`seconds ${elapsed}`);
} else if (mode === 'exec') {
  const instance = new WebAssembly.Instance(new WebAssembly.Module(bytes), {});
  const run = instance.exports.run;
  const n = Number(count);
  const warm = BigInt.asUintN(64, run(n));
  const start = process.hrtime.bigint();
  const checksum = BigInt.asUintN(64, run(n));
  const elapsed = seconds(start);
  if (checksum !== warm) {
    console.error(`run(${n}) gave ${warm} then ${checksum}`);
    process.exit(1);
  }
  console.log(`checksum ${checksum}\nseconds ${elapsed}`);
} else {
  console.error('usage: v8_side.mjs compile IN.wasm | exec IN.wasm N');
  process.exit(1);
}
