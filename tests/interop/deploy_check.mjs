// Offline checks of the Kubernetes manifests, on the objects `kubectl
// kustomize deploy/` prints (no cluster needed):
//
//   node deploy_check.mjs schema MODULES_DIR OBJECTS.yaml
//     every object against the Kubernetes API schema (kubernetes-models'
//     JSON schemas, generated from the Kubernetes OpenAPI definitions)
//   node deploy_check.mjs rules MODULES_DIR OBJECTS.yaml
//     what this server needs of them: probes on /hello at 8090, resources,
//     the security context, and selectors and names that agree
//
// MODULES_DIR holds node_modules with kubernetes-models and js-yaml. Exits
// non-zero with the reasons on any fault.
import { readFileSync } from "node:fs";
import { pathToFileURL } from "node:url";

const [mode, modules, file] = process.argv.slice(2);
const load = (path) => import(pathToFileURL(`${modules}/node_modules/${path}`).href);
const yaml = (await load("js-yaml/dist/js-yaml.mjs")).default;
const objects = yaml.loadAll(readFileSync(file, "utf8")).filter(Boolean);
const faults = [];
const fault = (text) => faults.push(text);

if (mode === "schema") {
  for (const o of objects) {
    const [group, version] = o.apiVersion.includes("/") ? o.apiVersion.split("/") : [null, o.apiVersion];
    const path = `kubernetes-models/${group ? `${group}/` : ""}${version}/${o.kind}.js`;
    let model;
    try {
      model = (await load(path))[o.kind];
    } catch {
      fault(`${o.apiVersion} ${o.kind}: no schema for it`);
      continue;
    }
    try {
      new model(o).validate();
      console.log(`valid: ${o.apiVersion} ${o.kind} ${o.metadata.name}`);
    } catch (e) {
      fault(`${o.kind} ${o.metadata?.name}: ${e.message}`);
    }
  }
} else if (mode === "rules") {
  const one = (apiVersion, kind) => {
    const found = objects.filter((o) => o.apiVersion === apiVersion && o.kind === kind);
    if (found.length !== 1) fault(`expected one ${apiVersion} ${kind}, found ${found.length}`);
    return found[0];
  };
  const matches = (selector, labels) =>
    Object.entries(selector ?? {}).length > 0 &&
    Object.entries(selector).every(([k, v]) => labels?.[k] === v);
  const deploy = one("apps/v1", "Deployment");
  const service = one("v1", "Service");
  const pdb = one("policy/v1", "PodDisruptionBudget");
  const hpa = one("autoscaling/v2", "HorizontalPodAutoscaler");
  if (deploy) {
    const pod = deploy.spec.template;
    const labels = pod.metadata?.labels;
    const c = pod.spec.containers?.[0] ?? {};
    const port = (p) => (typeof p === "number" ? p : (c.ports ?? []).find((x) => x.name === p)?.containerPort);
    if (!(deploy.spec.replicas >= 2)) fault(`replicas ${deploy.spec.replicas}: fewer than 2`);
    if (!matches(deploy.spec.selector?.matchLabels, labels)) fault("the Deployment's selector does not match its pod labels");
    if (!(c.ports ?? []).some((p) => p.containerPort === 8090)) fault("no container port 8090");
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const g = c[probe]?.httpGet;
      if (!g) fault(`no ${probe} with httpGet`);
      else if (g.path !== "/hello" || port(g.port) !== 8090) fault(`${probe}: ${g.path} on ${g.port}, not /hello on 8090`);
    }
    for (const kind of ["requests", "limits"])
      for (const r of ["cpu", "memory"]) if (c.resources?.[kind]?.[r] === undefined) fault(`no resources.${kind}.${r}`);
    if (JSON.stringify(c.resources?.requests) !== JSON.stringify(c.resources?.limits))
      fault("requests differ from limits: the pod is not Guaranteed, so it gets no cores of its own");
    const ps = pod.spec.securityContext ?? {};
    const cs = c.securityContext ?? {};
    if ((cs.runAsNonRoot ?? ps.runAsNonRoot) !== true) fault("runAsNonRoot is not true");
    if (!((cs.runAsUser ?? ps.runAsUser) > 0)) fault("no non-zero runAsUser (the image's user is 65532)");
    if ((cs.seccompProfile ?? ps.seccompProfile)?.type !== "RuntimeDefault") fault("seccompProfile is not RuntimeDefault");
    if (cs.readOnlyRootFilesystem !== true) fault("readOnlyRootFilesystem is not true");
    if (cs.allowPrivilegeEscalation !== false) fault("allowPrivilegeEscalation is not false");
    if (!(cs.capabilities?.drop ?? []).includes("ALL")) fault("capabilities do not drop ALL");
    if (cs.capabilities?.add?.length) fault(`capabilities added: ${cs.capabilities.add}`);
    if (service) {
      if (!matches(service.spec.selector, labels)) fault("the Service's selector does not match the pod labels");
      for (const p of service.spec.ports ?? [])
        if (port(p.targetPort ?? p.port) !== 8090) fault(`Service port ${p.port} does not reach 8090`);
    }
    if (pdb) {
      if (!matches(pdb.spec.selector?.matchLabels, labels)) fault("the PodDisruptionBudget's selector does not match the pod labels");
      const floor = Math.min(deploy.spec.replicas, hpa?.spec.minReplicas ?? deploy.spec.replicas);
      if (pdb.spec.maxUnavailable !== undefined && !(pdb.spec.maxUnavailable < floor)) fault("the PodDisruptionBudget lets every pod go");
      if (pdb.spec.minAvailable !== undefined && !(pdb.spec.minAvailable < floor)) fault("the PodDisruptionBudget blocks every drain");
    }
    if (hpa) {
      const t = hpa.spec.scaleTargetRef;
      if (t.kind !== "Deployment" || t.apiVersion !== "apps/v1" || t.name !== deploy.metadata.name)
        fault(`the HPA scales ${t.apiVersion} ${t.kind} ${t.name}, not this Deployment`);
      const cpu = (hpa.spec.metrics ?? []).find((m) => m.type === "Resource" && m.resource?.name === "cpu");
      if (!cpu || cpu.resource.target?.type !== "Utilization") fault("the HPA has no CPU utilization target");
      if (!(hpa.spec.minReplicas >= 2 && hpa.spec.maxReplicas >= hpa.spec.minReplicas)) fault("HPA replica bounds");
    }
  }
  if (faults.length === 0) console.log("rules hold for", objects.map((o) => o.kind).join(", "));
} else {
  console.error("usage: deploy_check.mjs schema|rules MODULES_DIR OBJECTS.yaml");
  process.exit(2);
}

for (const f of faults) console.log(f);
process.exit(faults.length ? 1 : 0);
