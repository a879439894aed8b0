# Sourced by scripts/test.sh and scripts/fuzz.sh: the one AddressSanitizer +
# UndefinedBehaviorSanitizer build (clang) that runs the test programs and fuzzes, so CI
# compiles the module only twice (release and this one).
sanitize_build=build-asan
sanitize_flags=(-DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" "-DCMAKE_C_FLAGS_DEBUG=-O1 -g1"
                -DDZ_SANITIZE=ON -DDZ_FUZZ=ON -DDZ_BENCHMARKS=OFF)
# DZ_WERROR=ON in the environment (CI): warnings are errors, in the tests' and the fuzz run's build alike.
if [ -n "${DZ_WERROR:-}" ]; then sanitize_flags+=("-DDZ_WERROR=$DZ_WERROR"); fi
configure_sanitize_build() {
  # A folder configured earlier with another compiler is made again from scratch.
  if [ -f "$sanitize_build/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang' "$sanitize_build/CMakeCache.txt"; then
    rm -rf "$sanitize_build"
  fi
  CC=clang CXX=clang++ cmake -S . -B "$sanitize_build" -G Ninja "${sanitize_flags[@]}" >/dev/null
}
