// Builds the pages into ../www/build: generates the schema code from
// ../proto, type-checks, bundles each page with esbuild, copies the static
// files and writes a gzip copy beside every text file for the server to
// hand to browsers that accept it.
import { execFileSync } from "node:child_process";
import { cpSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { gzipSync, constants } from "node:zlib";
import * as esbuild from "esbuild";

const here = dirname(fileURLToPath(import.meta.url));
const protoDir = resolve(here, "../proto");
const genDir = join(here, "src/gen");
const outDir = resolve(here, "../www/build");
const bin = (name) => join(here, "node_modules/.bin", name);

rmSync(genDir, { recursive: true, force: true });
mkdirSync(genDir, { recursive: true });
const protos = readdirSync(protoDir).filter((f) => f.endsWith(".proto"));
execFileSync("protoc", [
  `--plugin=protoc-gen-es=${bin("protoc-gen-es")}`,
  `--es_out=${genDir}`, "--es_opt=target=ts",
  `-I${protoDir}`, ...protos.map((f) => join(protoDir, f)),
], { stdio: "inherit" });

if (!process.argv.includes("--no-check"))
  execFileSync(bin("tsc"), ["--noEmit", "-p", here], { stdio: "inherit" });

rmSync(outDir, { recursive: true, force: true });
cpSync(join(here, "static"), outDir, { recursive: true });
await esbuild.build({
  entryPoints: { viewer: join(here, "src/viewer/main.ts"), control: join(here, "src/control/main.ts") },
  outdir: join(outDir, "assets"),
  bundle: true,
  minify: true,
  format: "esm",
  target: ["es2020"],
  sourcemap: "linked",
  legalComments: "none",
  logLevel: "warning",
});

const compressible = /\.(html|js|css|svg|webmanifest|json|map|txt)$/;
const sizes = [];
for (const path of walk(outDir)) {
  if (!compressible.test(path)) continue;
  const raw = readFileSync(path);
  const gz = gzipSync(raw, { level: constants.Z_BEST_COMPRESSION });
  writeFileSync(path + ".gz", gz);
  sizes.push([path.slice(outDir.length + 1), raw.length, gz.length]);
}
if (process.argv.includes("--sizes"))
  for (const [name, raw, gz] of sizes.sort()) console.log(`${name}\t${raw}\t${gz}`);

function* walk(dir) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) yield* walk(path);
    else yield path;
  }
}
