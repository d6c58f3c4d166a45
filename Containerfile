# The hello-server image: nothing but the stripped static binary.
#   make image        builds it as localhost/hello-server:VERSION (and :latest)
# The build context is a directory holding only the binary (make image makes
# it), so no source tree is sent to the builder.
FROM scratch

ARG VERSION=0
ARG REVISION=unknown
ARG SOURCE=unknown
ARG LICENSES=NOASSERTION
ARG CREATED=1970-01-01T00:00:00Z

LABEL org.opencontainers.image.title="hello-server" \
      org.opencontainers.image.description="Minimal, exact, fast HTTP/1.x greeting server on TCP port 8090" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.revision="${REVISION}" \
      org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.licenses="${LICENSES}" \
      org.opencontainers.image.created="${CREATED}"

COPY --chmod=0555 hello-server /hello-server

# A numeric user, so runtimes can check runAsNonRoot without an /etc/passwd;
# 65532 is the customary "nonroot" id of distroless images. Port 8090 needs no
# privilege and the server writes no file.
USER 65532:65532
EXPOSE 8090/tcp
# The server closes its listener and exits on SIGTERM.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/hello-server"]
