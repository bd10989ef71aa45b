# Sourced by the build scripts (with $root the checkout): every compile goes through
# ccache when it is installed, with one cache outside the checkout that every clone on
# this machine shares. Paths under the checkout's parent folder are hashed relative to
# it, and the working folder not at all, so a clone in another folder hits the same entries.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_DIR=${CCACHE_DIR:-/var/cache/quelta-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$root")}
  export CCACHE_NOHASHDIR=1
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
  if mkdir -p "$CCACHE_DIR" 2>/dev/null && [ -w "$CCACHE_DIR" ]; then
    # Read by CMake when a build folder is configured for the first time.
    export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
  fi
fi
