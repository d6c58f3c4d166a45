# The Kubernetes manifests in deploy/, checked offline: no cluster, no API
# server. kubectl builds them as `kubectl apply -k deploy/` would send them;
# the objects are then checked against the Kubernetes API schema and against
# what this server needs (deploy_check.mjs). Nothing here opens a connection.

deploy_modules=$root/${BUILD:-build}/deploy-check

kustomize_build() {
  kubectl kustomize "$root/deploy" >"$work/deploy.yaml" || return 1
  expect "kinds" "$(grep '^kind:' "$work/deploy.yaml" | sort | tr '\n' ' ')" \
    "kind: Deployment kind: HorizontalPodAutoscaler kind: PodDisruptionBudget kind: Service "
}
# Every file on its own too, as `kubectl apply -f deploy/` reads them.
files_parse() {
  local f
  for f in "$root"/deploy/*.yaml; do
    [[ $(basename "$f") == kustomization.yaml ]] && continue
    node "$here/deploy_check.mjs" schema "$deploy_modules" "$f" >/dev/null || { node "$here/deploy_check.mjs" schema "$deploy_modules" "$f"; return 1; }
  done
}

if usable kubectl; then
  check "deploy/: kubectl kustomize builds Deployment, Service, PodDisruptionBudget, HorizontalPodAutoscaler" 0 kustomize_build
  if usable node && [[ -f $deploy_modules/node_modules/kubernetes-models/package.json ]]; then
    check "deploy/: every object valid against the Kubernetes API schema (kubernetes-models 5.1.0)" 0 \
      node "$here/deploy_check.mjs" schema "$deploy_modules" "$work/deploy.yaml"
    check "deploy/: each file valid on its own" 0 files_parse
    check "deploy/: probes on /hello:8090, Guaranteed resources, non-root read-only no-capability RuntimeDefault, selectors and HPA target agree" 0 \
      node "$here/deploy_check.mjs" rules "$deploy_modules" "$work/deploy.yaml"
  else
    fail "deploy/: schema and rules" "node or kubernetes-models is missing: npm could not install it into $deploy_modules"
  fi
else
  report_missing kubectl
fi
