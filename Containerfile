# SPDX-License-Identifier: ISC
# An image that holds pwfile and its licence, and nothing else: no shell,
# no C library. The build context is a tree that cmake --install made from
# a static build, such as the musl one:
#   cmake -B build-musl -DPWFILE_MUSL=ON && cmake --build build-musl
#   cmake --install build-musl --strip --prefix "$PWD/image"
#   podman build -f Containerfile -t pwfile image
FROM scratch
COPY bin/pwfile /usr/bin/pwfile
COPY share/licenses/pwfile/LICENSE /usr/share/licenses/pwfile/LICENSE
ENTRYPOINT ["/usr/bin/pwfile"]
