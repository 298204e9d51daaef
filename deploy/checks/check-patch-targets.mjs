// Without a kustomize to render the overlay, checks what rendering would: that every patch
// of the overlay and every generator with behavior merge or replace names an object or a
// generator of the base, and that every file the overlay reads exists.
//
// usage: node check-patch-targets.mjs NODE_MODULES_DIR OVERLAY_DIR
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";

const [modules, overlay] = process.argv.slice(2);
const { parse, parseAllDocuments } = await import(pathToFileURL(join(modules, "yaml/dist/index.js")));
const read_kustomization = (dir) => parse(readFileSync(join(dir, "kustomization.yaml"), "utf8"));

const problems = [];
const kustomization = read_kustomization(overlay);
const objects = new Set();
const generated = new Set();
for (const resource of kustomization.resources ?? []) {
  const base = join(overlay, resource);
  const base_kustomization = read_kustomization(base);
  for (const file of base_kustomization.resources ?? []) {
    for (const document of parseAllDocuments(readFileSync(join(base, file), "utf8"))) {
      const object = document.toJS();
      if (object) objects.add(`${object.kind}/${object.metadata.name}`);
    }
  }
  for (const generator of [...(base_kustomization.configMapGenerator ?? []),
                           ...(base_kustomization.secretGenerator ?? [])]) {
    generated.add(generator.name);
  }
}
for (const patch of kustomization.patches ?? []) {
  const object = parse(readFileSync(join(overlay, patch.path), "utf8"));
  const target = `${object.kind}/${object.metadata.name}`;
  if (!objects.has(target)) problems.push(`${patch.path}: no ${target} in the base`);
}
for (const generator of [...(kustomization.configMapGenerator ?? []),
                         ...(kustomization.secretGenerator ?? [])]) {
  const replaced = objects.has(`Secret/${generator.name}`) || generated.has(generator.name);
  if (generator.behavior && generator.behavior !== "create" && !replaced) {
    problems.push(`generator ${generator.name}: nothing of that name in the base to ${generator.behavior}`);
  }
  for (const source of [...(generator.files ?? []), ...(generator.envs ?? [])]) {
    const file = source.includes("=") ? source.split("=")[1] : source;
    if (!existsSync(join(overlay, file))) problems.push(`generator ${generator.name}: no file ${file}`);
  }
}
for (const problem of problems) console.log(problem);
process.exit(problems.length > 0 ? 1 : 0);
