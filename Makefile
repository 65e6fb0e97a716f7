# Two commands matter: `make run` and `make test`. Both install what is missing first.
JOBS ?= $(shell nproc)
CMAKE_GEN := -G Ninja

.PHONY: run test tsan bench fuzz build-release build-debug build-tsan

# Runs in the foreground on the sample configuration until Ctrl-C.
run: build-release
	tools/devcert build/release/tls
	build/release/httpcache -console -httpnport :8080 -httpsport :-8443 -conf conf/Server.xml

test: build-debug
	cd build/debug && ctest --output-on-failure -j$(JOBS) --timeout 600
	@if ls tests/e2e/test_*.py >/dev/null 2>&1; then \
	  HTTPCACHE_BIN=$(CURDIR)/build/debug/httpcache /usr/bin/python3 -m pytest -q tests/e2e; \
	fi

tsan: build-tsan
	cd build/tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS) --timeout 900

bench:
	tools/bootstrap
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DAR_BENCH=ON
	cmake --build build/release -j$(JOBS)
	@for b in build/release/*_bench; do echo "== $$b"; $$b; done

# libFuzzer targets (tests/fuzz/), built only where clang is installed, each then run for
# FUZZ_SECONDS on a corpus of its own, seeded from tests/fuzz/corpus/<name> where that exists;
# not part of `make test`.
FUZZ_SECONDS ?= 60
fuzz:
	tools/bootstrap
	@if ! command -v clang++ >/dev/null 2>&1; then \
	  echo "fuzz: clang++ is not installed, so the fuzz targets are not built"; exit 0; \
	fi; \
	cmake -S . -B build/fuzz $(CMAKE_GEN) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAR_FUZZ=ON && \
	cmake --build build/fuzz -j$(JOBS) --target ar_fuzz && \
	for f in tests/fuzz/*_fuzz.cpp; do n=$$(basename $$f .cpp); mkdir -p build/fuzz/corpus/$$n; \
	  seeds=; [ -d tests/fuzz/corpus/$$n ] && seeds=tests/fuzz/corpus/$$n; \
	  echo "== $$n"; build/fuzz/$$n -max_total_time=$(FUZZ_SECONDS) build/fuzz/corpus/$$n $$seeds || exit 1; done

build-release:
	tools/bootstrap
	cmake -S . -B build/release $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release
	cmake --build build/release -j$(JOBS) --target httpcache

build-debug:
	tools/bootstrap
	cmake -S . -B build/debug $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DAR_SANITIZE=ON
	cmake --build build/debug -j$(JOBS)

build-tsan:
	tools/bootstrap
	cmake -S . -B build/tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAR_TSAN=ON
	cmake --build build/tsan -j$(JOBS)
