// Validates every object of the rendered Kubernetes manifests read from standard input
// against the API schemas bundled by the npm package "kubernetes-models" (offline once
// installed), and checks what the schemas cannot: that the Deployment's pod keeps the
// hardening the gateway is deployed with. Prints one line per problem; exit status 1 on any.
//
// usage: node validate-kubernetes.mjs NODE_MODULES_DIR < rendered.yaml
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";
import { join } from "node:path";

const modules = process.argv[2];
const { parseAllDocuments } = await import(pathToFileURL(join(modules, "yaml/dist/index.js")));

const problems = [];
const documents = parseAllDocuments(readFileSync(0, "utf8"));
for (const document of documents) {
  if (document.errors.length > 0) {
    problems.push(`YAML: ${document.errors.map((error) => error.message).join("; ")}`);
    continue;
  }
  const object = document.toJS();
  if (object === null) continue;
  // kustomize writes long base64 values as literal blocks broken into lines, which the API
  // server's decoder accepts but the schema's "byte" format does not.
  if (object.kind === "Secret" && object.data) {
    for (const key of Object.keys(object.data)) object.data[key] = object.data[key].replace(/\n/g, "");
  }
  const name = `${object.kind}/${object.metadata?.name}`;
  // "apps/v1" lives in kubernetes-models/apps/v1, the core "v1" in kubernetes-models/v1.
  const model = join(modules, "kubernetes-models", object.apiVersion ?? "", `${object.kind}.js`);
  let Model;
  try {
    Model = (await import(pathToFileURL(model)))[object.kind];
  } catch {
    problems.push(`${name}: unknown apiVersion/kind ${object.apiVersion}/${object.kind}`);
    continue;
  }
  try {
    new Model(object).validate();
  } catch (error) {
    problems.push(`${name}: ${error.message}`);
  }
  if (object.kind === "Deployment") problems.push(...pod_hardening(name, object.spec.template.spec));
}

// The settings that keep a compromised worker from gaining anything in the node: a schema
// accepts their absence, so a patch that drops one would pass unnoticed.
function pod_hardening(name, pod) {
  const found = [];
  const expect = (condition, text) => condition || found.push(`${name}: ${text}`);
  expect(pod.securityContext?.runAsNonRoot === true, "pod securityContext.runAsNonRoot is not true");
  expect(pod.securityContext?.seccompProfile?.type === "RuntimeDefault",
         "pod seccompProfile is not RuntimeDefault");
  for (const container of pod.containers) {
    const context = container.securityContext ?? {};
    const where = `container ${container.name}`;
    expect(context.allowPrivilegeEscalation === false, `${where} allows privilege escalation`);
    expect(context.readOnlyRootFilesystem === true, `${where} has a writable root file system`);
    expect(JSON.stringify(context.capabilities?.drop) === '["ALL"]',
           `${where} does not drop ALL capabilities`);
    for (const kind of ["cpu", "memory"]) {
      expect(container.resources?.requests?.[kind] && container.resources?.limits?.[kind],
             `${where} lacks a ${kind} request or limit`);
    }
    expect(container.livenessProbe && container.readinessProbe, `${where} lacks a probe`);
  }
  return found;
}

for (const problem of problems) console.log(problem);
console.log(`${documents.length} objects checked, ${problems.length} problems`);
process.exit(problems.length > 0 ? 1 : 0);
