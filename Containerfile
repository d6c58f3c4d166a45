# The hello-server image: the stripped static server, its health check
# (tools/hello-check) and their SPDX documents, for amd64 and arm64.
#   make image        builds both, and the manifest list
#                     localhost/hello-server:VERSION (and :latest) of the two
# The build context holds one folder per architecture, each with those four
# files in the modes they get (make image makes it), so no source tree is
# sent to the builder. The builder sets TARGETARCH for each --platform.
FROM scratch

ARG TARGETARCH
# Set by the builder beside TARGETARCH; declared so that none goes unused.
ARG TARGETOS
ARG TARGETPLATFORM
ARG VERSION=0
ARG REVISION=unknown
ARG CREATED=1970-01-01T00:00:00Z

# org.opencontainers.image.source is added by make image when it knows the
# source's URL.
LABEL org.opencontainers.image.title="hello-server" \
      org.opencontainers.image.description="Minimal, exact, fast HTTP/1.x greeting server on TCP port 8090" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.licenses="Apache-2.0" \
      org.opencontainers.image.created="${CREATED}"

# /hello-server and /hello-check (0555), hello-server.spdx.json and
# hello-check.spdx.json (0444), owned by root: one layer.
COPY ${TARGETARCH}/ /

# A numeric user, so runtimes can check runAsNonRoot without an /etc/passwd;
# 65532 is the customary "nonroot" id of distroless images. Port 8090 needs no
# privilege and the server writes no file.
USER 65532:65532
EXPOSE 8090/tcp
# For Docker, Podman, Compose, ECS and Nomad, which run a command inside the
# container (Kubernetes uses the manifests' probes instead): GET /hello from
# inside, the greeting within 2 s or unhealthy. Kept in the Docker image
# format only, which is why make image builds that format; the OCI format has
# no health check.
HEALTHCHECK --interval=10s --timeout=3s --start-period=2s --retries=3 CMD ["/hello-check"]
# The server closes its listener and exits on SIGTERM.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/hello-server"]
