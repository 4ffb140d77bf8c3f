#!/usr/bin/env bash
# The Kubernetes manifests of contrib/kubernetes/: every resource validates
# strictly (no unknown field) against the schemas of a current Kubernetes
# release with the kubernetes-validate package from PyPI (fetched once into
# the toolkit cache), kubectl decodes every one of them client-side, without
# a cluster, and the pieces fit together: the rights are get and patch on
# nodes alone, the DaemonSet asks for as many GPUs as its nodes have, runs at
# the PriorityClass's low priority, tolerates the taint the runner sets, and
# its settings are ones the check accepts.
#
# usage: manifests_test.sh REPO
# Installs Debian's kubernetes-client where kubectl is missing (as root).
set -euo pipefail
repo=$1
manifests=$repo/contrib/kubernetes
KUBERNETES=1.37.0     # the release whose schemas the manifests must meet
VALIDATE_VERSION=1.37.0 # the kubernetes-validate package that carries them

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# kubernetes-validate and its dependencies, once, into the toolkit cache;
# into a folder of this run where the cache cannot be written.
cache=${VELDRUN_TOOLKIT_CACHE:-/var/cache/veldrun-toolkits}
packages=$cache/kubernetes-validate-$VALIDATE_VERSION
if [ ! -f "$packages/.complete" ]; then
  if ! { mkdir -p "$cache" && [ -w "$cache" ]; } 2>/dev/null; then packages=$work/kubernetes-validate; fi
  rm -rf "$packages"
  PIP_ROOT_USER_ACTION=ignore python3 -m pip install --quiet --disable-pip-version-check --no-warn-script-location --target "$packages" \
    "kubernetes-validate==$VALIDATE_VERSION" >&2 || fail "could not install kubernetes-validate $VALIDATE_VERSION from PyPI"
  touch "$packages/.complete"
fi
validate() { PYTHONPATH=$packages python3 -m kubernetes_validate -k "$KUBERNETES" --strict "$@"; }

mapfile -t files < <(find "$manifests" -maxdepth 1 -name '*.yaml' | sort)
[ ${#files[@]} -gt 0 ] || fail "no manifests in $manifests"
out=$(validate "${files[@]}" 2>&1) || fail "the manifests do not validate against Kubernetes $KUBERNETES: $out"
resources=(namespace/veldrun serviceaccount/veldrun-node-check clusterrole/veldrun-node-marker
  clusterrolebinding/veldrun-node-marker priorityclass/veldrun-check configmap/veldrun-settings
  daemonset/veldrun-node-check)
for resource in "${resources[@]}"; do
  grep -qF "passed for resource $resource against version" <<<"$out" || fail "$resource was not validated: $out"
done
# The validator finds a field that does not exist.
sed 's/^\( *\)terminationGracePeriodSeconds:/\1terminationGracePeriod:/' "$manifests/daemonset.yaml" >"$work/bad.yaml"
! validate "$work/bad.yaml" >/dev/null 2>&1 || fail "kubernetes-validate let a misspelled field pass"

# kubectl, client-side: it decodes every resource (no cluster needed).
if ! kubectl version --client >/dev/null 2>&1; then
  [ "$(id -u)" -eq 0 ] || fail "no kubectl, and not root to install Debian's kubernetes-client"
  timeout 300 apt-get update >&2
  DEBIAN_FRONTEND=noninteractive timeout 600 apt-get install -y --no-install-recommends kubernetes-client >&2
fi
names=$(KUBECONFIG=/dev/null kubectl label --local -f "$manifests" veldrun.dev/test=1 -o name 2>&1) ||
  fail "kubectl does not accept the manifests: $names"
for resource in "${resources[@]}"; do
  grep -qiE "^${resource%%/*}(\.[a-z0-9.]+)?/${resource#*/}\$" <<<"$names" || fail "kubectl did not read $resource: $names"
done

# How the pieces fit, which no schema says.
PYTHONPATH=$packages python3 - "$manifests" "$repo" <<'EOF' || exit 1
import os, re, sys, yaml
manifests, repo = sys.argv[1], sys.argv[2]
objects = {}
for name in sorted(os.listdir(manifests)):
    if name.endswith(".yaml"):
        for document in yaml.safe_load_all(open(os.path.join(manifests, name))):
            objects[(document["kind"], document["metadata"]["name"])] = document
problems = []
role = objects[("ClusterRole", "veldrun-node-marker")]
if role["rules"] != [{"apiGroups": [""], "resources": ["nodes"], "verbs": ["get", "patch"]}]:
    problems.append("the ClusterRole grants more or other than get and patch on nodes: %s" % role["rules"])
binding = objects[("ClusterRoleBinding", "veldrun-node-marker")]
if binding["subjects"] != [{"kind": "ServiceAccount", "name": "veldrun-node-check", "namespace": "veldrun"}]:
    problems.append("the binding is not to the runner's ServiceAccount: %s" % binding["subjects"])
priority = objects[("PriorityClass", "veldrun-check")]
if not priority["value"] < -10 or priority.get("preemptionPolicy") != "Never":
    problems.append("the PriorityClass is not below the autoscaler's cutoff (-10) or may preempt: %s" % priority)
daemon = objects[("DaemonSet", "veldrun-node-check")]
pod = daemon["spec"]["template"]["spec"]
container = pod["containers"][0]
if pod["priorityClassName"] != "veldrun-check" or pod["serviceAccountName"] != "veldrun-node-check":
    problems.append("the pod's priority class or service account is not the manifests' own")
gpus = {str(container["resources"]["requests"].get("nvidia.com/gpu")),
        str(container["resources"]["limits"].get("nvidia.com/gpu")), pod["nodeSelector"].get("nvidia.com/gpu.count")}
if len(gpus) != 1:
    problems.append("the GPUs asked for and the nodes' count differ: %s" % gpus)
runner = open(os.path.join(repo, "contrib/kubernetes/veldrun-kube.py")).read()
taint = re.search(r'^TAINT_KEY = DOMAIN \+ "(.*)"$', runner, re.M).group(1)
domain = re.search(r'^DOMAIN = "(.*)"$', runner, re.M).group(1)
if not any(t.get("key") == domain + taint and t.get("effect") == "NoSchedule" for t in pod.get("tolerations", [])):
    problems.append("the pod does not tolerate the runner's own taint %s%s" % (domain, taint))
node_env = [e for e in container["env"] if e["name"] == "VELDRUN_NODE"]
if not node_env or node_env[0].get("valueFrom", {}).get("fieldRef", {}).get("fieldPath") != "spec.nodeName":
    problems.append("VELDRUN_NODE is not the pod's spec.nodeName")
if container["command"][0] != "/usr/libexec/veldrun/veldrun-kube.py":
    problems.append("the container does not run the runner as installed: %s" % container["command"])
for problem in problems:
    print("FAIL: " + problem, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF

# The ConfigMap's settings are ones the check accepts, each a known one.
SETTINGS_OUT=$work/settings PYTHONPATH=$packages python3 - "$manifests/settings.yaml" <<'EOF'
import os, sys, yaml
data = yaml.safe_load(open(sys.argv[1]))["data"]
with open(os.environ["SETTINGS_OUT"], "w") as out:
    for key, value in data.items():
        out.write("%s=%s\n" % (key, value))
EOF
known=$(sed -n '/^VELDRUN_SETTINGS="/,/"$/p' "$repo/contrib/slurm/veldrun-common.sh" | tr -d '"' | sed 's/VELDRUN_SETTINGS=//')
while IFS='=' read -r key _; do
  case $key in
    VELDRUN_KUBE_INTERVAL | VELDRUN_KUBE_TAINT) grep -q "^  $key " "$repo/contrib/kubernetes/veldrun-kube.py" ||
      fail "the runner does not document $key" ;;
    *) [[ " $(tr -s ' \n' '  ' <<<"$known") " == *" $key "* ]] || fail "the ConfigMap sets $key, which the check does not know" ;;
  esac
done <"$work/settings"
mapfile -t assignments <"$work/settings"
env -i PATH="$PATH" VELDRUN_CONFIG= "${assignments[@]}" bash "$repo/contrib/slurm/veldrun-drain.sh" --check-settings ||
  fail "the check refuses the ConfigMap's settings"
echo "the manifests validate against Kubernetes $KUBERNETES, kubectl reads all ${#resources[@]} resources, and they fit together"
