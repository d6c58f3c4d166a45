# The Kubernetes manifests in deploy/, checked offline: no cluster, no API
# server. kubectl builds each track as `kubectl apply -k
# deploy/overlays/TRACK` would send it; the objects are then checked against
# the Kubernetes API schema and against what this server needs, the two
# tracks side by side (deploy_check.mjs). yamllint reads every file as it is.
# Nothing here opens a connection.

deploy_modules=$root/${BUILD:-build}/deploy-check

# TRACK -> $work/TRACK.yaml, with the kinds it must hold.
kustomize_build() {
  local track=$1 want=$2
  kubectl kustomize "$root/deploy/overlays/$track" >"$work/$track.yaml" || return 1
  expect "kinds" "$(grep '^kind:' "$work/$track.yaml" | sort | tr '\n' ' ')" "$want"
}
# deploy/ itself is the stable track, as `kubectl apply -k deploy/` applies it.
root_is_stable() {
  kubectl kustomize "$root/deploy" | cmp -s - "$work/stable.yaml" || { echo "kubectl kustomize deploy/ differs from deploy/overlays/stable"; return 1; }
}
# Every file of the base on its own too, as `kubectl apply -f` reads one.
files_parse() {
  local f
  for f in "$root"/deploy/base/*.yaml; do
    [[ $(basename "$f") == kustomization.yaml ]] && continue
    node "$here/deploy_check.mjs" schema "$deploy_modules" "$f" >/dev/null || { node "$here/deploy_check.mjs" schema "$deploy_modules" "$f"; return 1; }
  done
}
both_valid() {
  node "$here/deploy_check.mjs" schema "$deploy_modules" "$work/stable.yaml" &&
    node "$here/deploy_check.mjs" schema "$deploy_modules" "$work/canary.yaml"
}

if usable kubectl; then
  check "deploy/overlays/stable: kubectl kustomize builds Deployment, Service, NetworkPolicy, PodDisruptionBudget, HorizontalPodAutoscaler" 0 \
    kustomize_build stable "kind: Deployment kind: HorizontalPodAutoscaler kind: NetworkPolicy kind: PodDisruptionBudget kind: Service "
  check "deploy/overlays/canary: kubectl kustomize builds a Deployment and a NetworkPolicy" 0 \
    kustomize_build canary "kind: Deployment kind: NetworkPolicy "
  check "deploy/: kubectl kustomize builds the stable track" 0 root_is_stable
  if usable node && [[ -f $deploy_modules/node_modules/kubernetes-models/package.json ]]; then
    check "deploy/overlays/*: every object of both tracks valid against the Kubernetes API schema (kubernetes-models 5.1.0)" 0 both_valid
    check "deploy/base: each file valid on its own" 0 files_parse
    check "deploy/: probes on /hello:8090, Guaranteed resources, non-root read-only no-capability RuntimeDefault, recommended labels, zone and node spread, NetworkPolicy TCP 8090 alone, the canary beside the stable track" 0 \
      node "$here/deploy_check.mjs" rules "$deploy_modules" "$work/stable.yaml" "$work/canary.yaml"
  else
    fail "deploy/: schema and rules" "node or kubernetes-models is missing: npm could not install it into $deploy_modules"
  fi
else
  report_missing kubectl
fi
if usable yamllint; then
  check "deploy/: yamllint -s (its default rules, warnings as errors): clean" 0 yamllint -s "$root/deploy"
else
  report_missing yamllint
fi
