"""The Kubernetes manifest of packaging/kubernetes/ for the container test.

  manifest.py check DIR IMAGE USER METRICS_LISTEN
      checks the manifest against what Kubernetes and the image need; prints each problem and
      exits 1 if there is one.
  manifest.py variant DIR OUT NAME URI
      writes OUT/deployment.yaml and OUT/secret.json for `podman kube play` here: the shipped
      Deployment with the host's network (the test's own namespace, where the database is) and
      the container ports left out (podman refuses them with it), renamed NAME so that it never
      meets a real deployment, its Secret holding URI in the form podman 4.3 reads.
"""
import base64
import glob
import json
import os
import sys

import yaml

STOP_BOUND_SECONDS = 15


def load(directory):
    documents = []
    for path in sorted(glob.glob(os.path.join(directory, "*.yaml"))):
        with open(path, encoding="utf-8") as stream:
            documents += [d for d in yaml.safe_load_all(stream) if d]
    kinds = {}
    for document in documents:
        kinds.setdefault(document["kind"], []).append(document)
    return kinds


def secret_values(secret):
    values = dict(secret.get("stringData") or {})
    for key, encoded in (secret.get("data") or {}).items():
        values[key] = base64.b64decode(encoded).decode()
    return values


def connection_secret(container, secrets):
    """The (Secret, key) that the container's connection string comes from."""
    for variable in container.get("env", []):
        if variable["name"] in ("PRODUCT_CATALOG_MONGODB_URI", "PRODUCT_CATALOG_MONGODB_URI_FILE"):
            reference = variable.get("valueFrom", {}).get("secretKeyRef", {})
            for secret in secrets:
                if secret["metadata"]["name"] == reference.get("name"):
                    return secret, reference.get("key")
    return None, None


def check(directory, image, user, metrics_listen):
    kinds = load(directory)
    problems = []

    def expect(condition, problem):
        if not condition:
            problems.append(problem)

    for kind in ("Deployment", "Service", "Secret"):
        expect(len(kinds.get(kind, [])) == 1, f"not exactly one {kind}")
    if problems:
        return problems
    deployment, service = kinds["Deployment"][0], kinds["Service"][0]
    pod = deployment["spec"]["template"]["spec"]
    labels = deployment["spec"]["template"]["metadata"]["labels"]
    expect(deployment["spec"].get("replicas") == 1, "replicas is not 1")
    expect(pod.get("terminationGracePeriodSeconds", 30) > STOP_BOUND_SECONDS,
           f"terminationGracePeriodSeconds is not above {STOP_BOUND_SECONDS}")
    expect(not pod.get("hostNetwork"), "hostNetwork is set")
    expect(len(pod["containers"]) == 1, "not exactly one container")
    container = pod["containers"][0]
    expect(container["image"] == image, f"image {container['image']} is not {image}")

    metrics_port = int(metrics_listen.rsplit(":", 1)[1])
    for probe, path in (("livenessProbe", "/livez"), ("readinessProbe", "/readyz")):
        http = container.get(probe, {}).get("httpGet", {})
        expect(http.get("path") == path and http.get("port") == metrics_port,
               f"{probe} is not GET {path} on {metrics_port}")

    uid = int(user.split(":")[0])
    context = container.get("securityContext", {})
    expect(context.get("runAsNonRoot") is True, "runAsNonRoot is not true")
    expect(context.get("runAsUser") == uid != 0, f"runAsUser is not the image's user {uid}")
    expect(context.get("readOnlyRootFilesystem") is True, "readOnlyRootFilesystem is not true")
    expect(context.get("allowPrivilegeEscalation") is False, "allowPrivilegeEscalation is not false")
    expect(context.get("capabilities", {}).get("drop") == ["ALL"], "capabilities do not drop ALL")

    secret, key = connection_secret(container, kinds["Secret"])
    expect(secret is not None and key in secret_values(secret),
           "the connection string does not come from a key of the Secret")

    expect(service["spec"]["selector"].items() <= labels.items(),
           "the Service does not select the Deployment's pods")
    ports = {p["name"]: p["containerPort"] for p in container.get("ports", [])}
    served = {p["targetPort"]: p["port"] for p in service["spec"]["ports"]}
    expect(ports == {"http": 8080, "metrics": metrics_port}, f"container ports are {ports}")
    expect(served == {"http": 8080, "metrics": metrics_port}, f"Service ports are {served}")
    return problems


def variant(directory, out, name, uri):
    kinds = load(directory)
    deployment = kinds["Deployment"][0]
    pod = deployment["spec"]["template"]["spec"]
    deployment["metadata"]["name"] = name
    pod["hostNetwork"] = True
    container = pod["containers"][0]
    container.pop("ports", None)
    secret, key = connection_secret(container, kinds["Secret"])
    secret_name = f"{name}-mongodb"
    for variable in container["env"]:
        reference = variable.get("valueFrom", {}).get("secretKeyRef")
        if reference and reference["name"] == secret["metadata"]["name"]:
            reference["name"] = secret_name
    os.makedirs(out, exist_ok=True)
    with open(os.path.join(out, "deployment.yaml"), "w", encoding="utf-8") as stream:
        yaml.safe_dump(deployment, stream)
    # podman 4.3 reads a secretKeyRef from its own secret store, as JSON of base64 values.
    with open(os.path.join(out, "secret.json"), "w", encoding="utf-8") as stream:
        json.dump({key: base64.b64encode(uri.encode()).decode()}, stream)
    with open(os.path.join(out, "secret-name"), "w", encoding="utf-8") as stream:
        stream.write(secret_name)


def main(arguments):
    if len(arguments) == 5 and arguments[0] == "check":
        problems = check(*arguments[1:])
        for problem in problems:
            print(problem)
        print(f"{len(problems)} problems in the manifest")
        return 1 if problems else 0
    if len(arguments) == 5 and arguments[0] == "variant":
        variant(*arguments[1:])
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
