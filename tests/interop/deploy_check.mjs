// Offline checks of the Kubernetes manifests, on the objects `kubectl
// kustomize deploy/overlays/TRACK` prints (no cluster needed):
//
//   node deploy_check.mjs schema MODULES_DIR OBJECTS.yaml
//     every object against the Kubernetes API schema (kubernetes-models'
//     JSON schemas, generated from the Kubernetes OpenAPI definitions)
//   node deploy_check.mjs rules MODULES_DIR STABLE.yaml [CANARY.yaml]
//     what this server needs of them: probes on /hello at 8090, resources,
//     the security context, the recommended labels on every object, the
//     spread over zones and nodes, a NetworkPolicy that admits TCP 8090
//     alone, and selectors and names that agree; with the canary's objects,
//     that the two tracks can run side by side in one namespace: the stable
//     Service reaches the canary's pod, each track's own selectors reach
//     only its own pods, and no object of one is an object of the other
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
  const recommended = ["name", "instance", "version", "component", "part-of", "managed-by"].map(
    (k) => `app.kubernetes.io/${k}`,
  );
  const matches = (selector, labels) =>
    Object.entries(selector ?? {}).length > 0 &&
    Object.entries(selector).every(([k, v]) => labels?.[k] === v);

  // One track's objects: what each of them needs, and what it hands back for
  // the checks across tracks.
  const track = (objects, name) => {
    const all = (apiVersion, kind) => objects.filter((o) => o.apiVersion === apiVersion && o.kind === kind);
    const one = (apiVersion, kind) => {
      const found = all(apiVersion, kind);
      if (found.length !== 1) fault(`${name}: expected one ${apiVersion} ${kind}, found ${found.length}`);
      return found[0];
    };
    const deploy = one("apps/v1", "Deployment");
    if (!deploy) return {};
    const pod = deploy.spec.template;
    const labels = pod.metadata?.labels ?? {};
    const c = pod.spec.containers?.[0] ?? {};
    const port = (p) => (typeof p === "number" ? p : (c.ports ?? []).find((x) => x.name === p)?.containerPort);
    const tag = (c.image ?? "").split(":").pop();

    // The recommended labels, on every object and on the pods, one instance
    // and one track throughout, the version the image's tag.
    for (const o of [...objects, { kind: "pod template of", metadata: { name: deploy.metadata.name, labels } }]) {
      const l = o.metadata?.labels ?? {};
      const lacking = recommended.filter((k) => !l[k]);
      if (lacking.length) fault(`${name}: ${o.kind} ${o.metadata?.name} lacks ${lacking.join(", ")}`);
      if (l["app.kubernetes.io/name"] !== "hello-server") fault(`${name}: ${o.kind} ${o.metadata?.name}: app.kubernetes.io/name is not hello-server`);
      if (l["app.kubernetes.io/instance"] !== labels["app.kubernetes.io/instance"]) fault(`${name}: ${o.kind} ${o.metadata?.name}: another instance than its pods'`);
      if (l["app.kubernetes.io/version"] !== tag) fault(`${name}: ${o.kind} ${o.metadata?.name}: version ${l["app.kubernetes.io/version"]}, the image's tag is ${tag}`);
      if (l.track !== name) fault(`${name}: ${o.kind} ${o.metadata?.name}: track label ${l.track}, not ${name}`);
    }

    const sel = deploy.spec.selector?.matchLabels ?? {};
    if (!matches(sel, labels)) fault(`${name}: the Deployment's selector does not match its pod labels`);
    for (const k of ["app.kubernetes.io/name", "app.kubernetes.io/instance", "track"])
      if (!sel[k]) fault(`${name}: the Deployment's selector lacks ${k}: another track's Deployment could take its pods`);
    if (sel["app.kubernetes.io/version"]) fault(`${name}: the Deployment's selector holds the version, which a selector cannot follow`);
    if (!(c.ports ?? []).some((p) => p.containerPort === 8090)) fault(`${name}: no container port 8090`);
    for (const probe of ["readinessProbe", "livenessProbe"]) {
      const g = c[probe]?.httpGet;
      if (!g) fault(`${name}: no ${probe} with httpGet`);
      else if (g.path !== "/hello" || port(g.port) !== 8090) fault(`${name}: ${probe}: ${g.path} on ${g.port}, not /hello on 8090`);
    }
    for (const kind of ["requests", "limits"])
      for (const r of ["cpu", "memory"]) if (c.resources?.[kind]?.[r] === undefined) fault(`${name}: no resources.${kind}.${r}`);
    if (JSON.stringify(c.resources?.requests) !== JSON.stringify(c.resources?.limits))
      fault(`${name}: requests differ from limits: the pod is not Guaranteed, so it gets no cores of its own`);
    const ps = pod.spec.securityContext ?? {};
    const cs = c.securityContext ?? {};
    if ((cs.runAsNonRoot ?? ps.runAsNonRoot) !== true) fault(`${name}: runAsNonRoot is not true`);
    if (!((cs.runAsUser ?? ps.runAsUser) > 0)) fault(`${name}: no non-zero runAsUser (the image's user is 65532)`);
    if ((cs.seccompProfile ?? ps.seccompProfile)?.type !== "RuntimeDefault") fault(`${name}: seccompProfile is not RuntimeDefault`);
    if (cs.readOnlyRootFilesystem !== true) fault(`${name}: readOnlyRootFilesystem is not true`);
    if (cs.allowPrivilegeEscalation !== false) fault(`${name}: allowPrivilegeEscalation is not false`);
    if (!(cs.capabilities?.drop ?? []).includes("ALL")) fault(`${name}: capabilities do not drop ALL`);
    if (cs.capabilities?.add?.length) fault(`${name}: capabilities added: ${cs.capabilities.add}`);

    // Spread over zones and over nodes, each over the track's own pods.
    for (const key of ["topology.kubernetes.io/zone", "kubernetes.io/hostname"]) {
      const t = (pod.spec.topologySpreadConstraints ?? []).find((x) => x.topologyKey === key);
      if (!t) fault(`${name}: no spread over ${key}`);
      else if (!matches(t.labelSelector?.matchLabels, labels) || !t.labelSelector.matchLabels["app.kubernetes.io/instance"])
        fault(`${name}: the spread over ${key} does not select the track's own pods`);
    }

    // Admits TCP 8090 and nothing else: every rule names its ports, each of
    // them TCP 8090 (a rule without ports admits every port).
    const policy = one("networking.k8s.io/v1", "NetworkPolicy");
    if (policy) {
      const p = policy.spec;
      if (!matches(p.podSelector?.matchLabels, labels)) fault(`${name}: the NetworkPolicy does not select the track's pods`);
      if (!(p.policyTypes ?? ["Ingress"]).includes("Ingress")) fault(`${name}: the NetworkPolicy does not govern ingress`);
      if (!(p.ingress ?? []).length) fault(`${name}: the NetworkPolicy admits nothing, not even 8090`);
      for (const rule of p.ingress ?? []) {
        if (!(rule.ports ?? []).length) fault(`${name}: a NetworkPolicy rule without ports admits every port`);
        for (const q of rule.ports ?? [])
          if ((q.protocol ?? "TCP") !== "TCP" || port(q.port) !== 8090 || q.endPort !== undefined)
            fault(`${name}: the NetworkPolicy admits ${q.protocol ?? "TCP"} ${q.port}${q.endPort ? `-${q.endPort}` : ""}, not TCP 8090 alone`);
      }
    }

    const service = all("v1", "Service")[0];
    const pdb = all("policy/v1", "PodDisruptionBudget")[0];
    const hpa = all("autoscaling/v2", "HorizontalPodAutoscaler")[0];
    if (name === "stable") {
      one("v1", "Service");
      one("policy/v1", "PodDisruptionBudget");
      one("autoscaling/v2", "HorizontalPodAutoscaler");
      if (!(deploy.spec.replicas >= 2)) fault(`stable: replicas ${deploy.spec.replicas}: fewer than 2`);
    } else {
      if (deploy.spec.replicas !== 1) fault(`${name}: replicas ${deploy.spec.replicas}, not one`);
      for (const o of [service, pdb, hpa]) if (o) fault(`${name}: a ${o.kind} of its own (the canary shares the stable track's)`);
    }
    if (service) {
      if (!matches(service.spec.selector, labels)) fault(`${name}: the Service's selector does not match the pod labels`);
      for (const k of ["app.kubernetes.io/instance", "track", "app.kubernetes.io/version"])
        if (service.spec.selector?.[k]) fault(`${name}: the Service selects by ${k}: another track's pods get no traffic`);
      for (const p of service.spec.ports ?? [])
        if (port(p.targetPort ?? p.port) !== 8090) fault(`${name}: Service port ${p.port} does not reach 8090`);
    }
    if (pdb) {
      if (!matches(pdb.spec.selector?.matchLabels, labels)) fault(`${name}: the PodDisruptionBudget's selector does not match the pod labels`);
      if (!pdb.spec.selector?.matchLabels?.["app.kubernetes.io/instance"]) fault(`${name}: the PodDisruptionBudget counts other tracks' pods`);
      const floor = Math.min(deploy.spec.replicas, hpa?.spec.minReplicas ?? deploy.spec.replicas);
      if (pdb.spec.maxUnavailable !== undefined && !(pdb.spec.maxUnavailable < floor)) fault(`${name}: the PodDisruptionBudget lets every pod go`);
      if (pdb.spec.minAvailable !== undefined && !(pdb.spec.minAvailable < floor)) fault(`${name}: the PodDisruptionBudget blocks every drain`);
    }
    if (hpa) {
      const t = hpa.spec.scaleTargetRef;
      if (t.kind !== "Deployment" || t.apiVersion !== "apps/v1" || t.name !== deploy.metadata.name)
        fault(`${name}: the HPA scales ${t.apiVersion} ${t.kind} ${t.name}, not this Deployment`);
      const cpu = (hpa.spec.metrics ?? []).find((m) => m.type === "Resource" && m.resource?.name === "cpu");
      if (!cpu || cpu.resource.target?.type !== "Utilization") fault(`${name}: the HPA has no CPU utilization target`);
      if (!(hpa.spec.minReplicas >= 2 && hpa.spec.maxReplicas >= hpa.spec.minReplicas)) fault(`${name}: HPA replica bounds`);
    }
    return { objects, labels, sel, service };
  };

  const stable = track(objects, "stable");
  const canaryFile = process.argv[5];
  if (canaryFile) {
    const canary = track(yaml.loadAll(readFileSync(canaryFile, "utf8")).filter(Boolean), "canary");
    if (stable.service && canary.labels && !matches(stable.service.spec.selector, canary.labels))
      fault("the stable Service does not reach the canary's pod");
    if (stable.sel && canary.labels && matches(stable.sel, canary.labels)) fault("the stable Deployment's selector takes the canary's pod");
    if (canary.sel && stable.labels && matches(canary.sel, stable.labels)) fault("the canary Deployment's selector takes the stable pods");
    const names = new Set((stable.objects ?? []).map((o) => `${o.kind}/${o.metadata.name}`));
    for (const o of canary.objects ?? [])
      if (names.has(`${o.kind}/${o.metadata.name}`)) fault(`canary: ${o.kind} ${o.metadata.name} is the stable track's object too`);
    if (stable.labels?.["app.kubernetes.io/instance"] === canary.labels?.["app.kubernetes.io/instance"])
      fault("both tracks have one app.kubernetes.io/instance");
  }
  if (faults.length === 0)
    console.log(`rules hold for the stable track${canaryFile ? " and the canary beside it" : ""}`);
} else {
  console.error("usage: deploy_check.mjs schema MODULES_DIR OBJECTS.yaml | rules MODULES_DIR STABLE.yaml [CANARY.yaml]");
  process.exit(2);
}

for (const f of faults) console.log(f);
process.exit(faults.length ? 1 : 0);
