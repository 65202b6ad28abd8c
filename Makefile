# Two entry points: `make demo` and `make test`. Each sets up what it needs on a fresh machine
# (apt and pip packages, the build) and skips whatever is already in place.
PYTHON ?= python3
JOBS ?= $(shell nproc)
BUILD ?= build/cpp
ASAN_BUILD ?= build/asan
APT_PACKAGES := libgtest-dev
PY_PACKAGES := numpy polars pyarrow scipy pytest scikit-build-core ninja cmake
PY_MODULES := numpy polars pyarrow scipy pytest scikit_build_core ninja cmake

.PHONY: all deps apt-deps py-deps build python test test-cpp test-python test-asan demo bench clean

all: build

deps: apt-deps py-deps

apt-deps:
	@dpkg -s $(APT_PACKAGES) >/dev/null 2>&1 || { \
	  echo "installing $(APT_PACKAGES)"; \
	  (apt-get install -y -q $(APT_PACKAGES) || (apt-get update -q && apt-get install -y -q $(APT_PACKAGES))) >/dev/null; }

py-deps:
	@$(PYTHON) -c "import $(shell echo $(PY_MODULES) | tr ' ' ',')" 2>/dev/null || { \
	  echo "installing $(PY_PACKAGES)"; \
	  $(PYTHON) -m pip install -q $(PY_PACKAGES); }

$(BUILD)/build.ninja: | deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The installed package; the build folder is kept, so a second run only recompiles what changed.
python: deps
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps .

test-cpp: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: python
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

$(ASAN_BUILD)/build.ninja: | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELTRANE_SANITIZE=ON -DVELTRANE_BUILD_BENCH=OFF

test-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

demo: python
	$(PYTHON) examples/quickstart.py

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

clean:
	rm -rf build
