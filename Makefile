# Two entry points: `make demo` and `make test`. Each sets up what it needs on a fresh machine
# (apt and pip packages, the build) and skips whatever is already in place.
#
# The Python packages and veltrane go into PYTHON when it is given. Otherwise they go into
# PYTHON_BASE (the machine's python3) when it takes package installs, and when it refuses them
# (Debian 12 marks its python3 as managed by the system) into a virtual environment made from it
# in $(VENV), whose bin folder then comes first on PATH, so its cmake and ninja build too.
PYTHON_BASE ?= python3
VENV ?= $(CURDIR)/.venv
ifeq ($(origin PYTHON),undefined)
  ifeq ($(shell $(PYTHON_BASE) tools/python_env.py installs 2>/dev/null),yes)
    PYTHON := $(PYTHON_BASE)
  else
    PYTHON := $(VENV)/bin/python
    MAKE_VENV := yes
    export PATH := $(VENV)/bin:$(PATH)
  endif
endif
# Likewise the scripts folder of a given or installing interpreter comes first, so that make
# builds with the cmake and ninja that pip's build of the module takes: the release folder is
# then written by one cmake, whose path its archive and link steps hold.
ifneq ($(MAKE_VENV),yes)
  PYTHON_SCRIPTS := $(shell $(PYTHON) -c "import sysconfig; print(sysconfig.get_path('scripts'))" 2>/dev/null)
  ifneq ($(PYTHON_SCRIPTS),)
    export PATH := $(PYTHON_SCRIPTS):$(PATH)
  endif
endif
JOBS ?= $(shell nproc)
BUILD ?= build/cpp
ASAN_BUILD ?= build/asan
TSAN_BUILD ?= build/tsan
# ON turns warnings in our own code into errors in the release build and the Python module
# (.ci/run sets it); the sanitizer builds only warn, as GCC's flow-based warnings misfire on
# instrumented code.
WERROR ?= OFF
# The release folder builds the library once for the Python module, the C++ tests and the
# benchmarks: `make build` and pip both configure it, each with these same options, so neither
# undoes what the other set.
RELEASE_DEFINES = VELTRANE_WERROR=$(WERROR) VELTRANE_BUILD_PYTHON=ON VELTRANE_BUILD_TESTS=ON VELTRANE_BUILD_BENCH=ON
RELEASE_OPTIONS = -DCMAKE_BUILD_TYPE=Release $(addprefix -D,$(RELEASE_DEFINES))
# -O1 runs the checked tests about five times faster than -O0 for a tenth more compile time;
# -g1 keeps the line tables the reports need and drops the rest of the debug information.
SANITIZER_OPTIONS = -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DVELTRANE_BUILD_BENCH=OFF
APT_PACKAGES := libgtest-dev
PY_PACKAGES := numpy polars pyarrow scipy pytest scikit-build-core ninja cmake
PY_MODULES := numpy polars pyarrow scipy pytest scikit_build_core ninja cmake
# What only the Python tests use (frames of the other library the README names, and data sets
# that ship with scikit-learn): installed by `make test`, never a dependency of the package.
TEST_PY_PACKAGES := pandas scikit-learn
TEST_PY_MODULES := pandas sklearn

.PHONY: FORCE all deps apt-deps py-deps test-py-deps build build-tests python test test-cpp test-python test-asan test-tsan demo bench bench-python \
  fuzz fuzz-deps clean

all: build

deps: apt-deps py-deps

# Installs those of the Debian packages $(1) that are missing: as root, or through sudo; with
# neither, prints the command to run as root and fails.
define apt_install
	@missing=$$(for package in $(1); do \
	  dpkg-query -W -f='$${Status}' $$package 2>/dev/null | grep -q 'install ok installed' || echo $$package; \
	done | xargs); \
	[ -z "$$missing" ] && exit 0; \
	if ! command -v apt-get >/dev/null 2>&1; then \
	  echo "error: missing Debian packages ($$missing), and there is no apt-get here: install them" \
	    "with this system's package manager, then run make again."; \
	  exit 1; \
	elif [ "$$(id -u)" = 0 ]; then sudo=""; \
	elif command -v sudo >/dev/null 2>&1; then sudo="sudo"; \
	else \
	  echo "error: missing Debian packages ($$missing), and installing them needs root. Run as root:"; \
	  echo "  apt-get update && apt-get install -y $$missing"; \
	  echo "then run make again."; \
	  exit 1; \
	fi; \
	echo "installing $$missing$${sudo:+ (needs root: through sudo)}"; \
	($$sudo apt-get install -y -q $$missing || ($$sudo apt-get update -q && $$sudo apt-get install -y -q $$missing)) \
	  >/dev/null
endef

# The interpreter's own Debian packages are asked of the one the packages come from.
ifeq ($(MAKE_VENV),yes)
PYTHON_APT_PACKAGES = $(shell $(PYTHON_BASE) tools/python_env.py debian-packages --venv 2>/dev/null)
else
PYTHON_APT_PACKAGES = $(shell $(PYTHON) tools/python_env.py debian-packages 2>/dev/null)
endif

apt-deps:
	$(call apt_install,$(APT_PACKAGES) $(PYTHON_APT_PACKAGES))

# A virtual environment that a failed run left without pip is made anew.
py-deps: apt-deps
	$(if $(MAKE_VENV),@echo "$(PYTHON_BASE) takes no package installs (externally managed, or without pip):" \
	  "using the virtual environment $(VENV)"; \
	  $(PYTHON) -c "import pip" 2>/dev/null || $(PYTHON_BASE) -m venv --clear $(VENV))
	@$(PYTHON) -c "import $(shell echo $(PY_MODULES) | tr ' ' ',')" 2>/dev/null || { \
	  echo "installing $(PY_PACKAGES)"; \
	  $(PYTHON) -m pip install -q $(PY_PACKAGES); }

test-py-deps: py-deps
	@$(PYTHON) -c "import $(shell echo $(TEST_PY_MODULES) | tr ' ' ',')" 2>/dev/null || { \
	  echo "installing $(TEST_PY_PACKAGES) for the Python tests"; \
	  $(PYTHON) -m pip install -q $(TEST_PY_PACKAGES); }

# The interpreter the module is built for, rewritten only when it changes.
$(BUILD)/.python: FORCE | deps
	@mkdir -p $(BUILD); python=$$($(PYTHON) -c 'import sys; print(sys.executable)'); \
	  [ "$$(cat $@ 2>/dev/null)" = "$$python" ] || echo "$$python" > $@

FORCE:

# A build folder is configured again when this file changes, the release one also when WERROR
# or the interpreter does (the stamp's name holds WERROR's value).
$(BUILD)/.configured-$(WERROR): Makefile $(BUILD)/.python | deps
	cmake -S . -B $(BUILD) -G Ninja $(RELEASE_OPTIONS) -DPython_EXECUTABLE=$$(cat $(BUILD)/.python)
	rm -f $(BUILD)/.configured-* && touch $@

build: deps $(BUILD)/.configured-$(WERROR)
	@echo "building veltrane's C++ library, Python module, C++ tests and benchmarks in $(BUILD)" \
	  "(the first build takes minutes, about 20 on 2 cores; later runs rebuild only what changed)"
	cmake --build $(BUILD) -j $(JOBS)

# What ctest runs (the test programs and the fuzz-seed replays), without the benchmarks.
build-tests: deps $(BUILD)/.configured-$(WERROR)
	@echo "building veltrane's C++ library and C++ tests in $(BUILD)" \
	  "(the first build takes minutes, about 18 on 2 cores; later runs rebuild only what changed)"
	cmake --build $(BUILD) -j $(JOBS) --target veltrane_tests

# The module is built in the release folder, where the C++ tests reuse its library, and pip only
# packages it: its own configure and build there find nothing left to compile. scikit-build-core
# clears a folder, objects and all, that another install of it configured last; the configure
# above already follows the interpreter, so its record of that is dropped. When this run builds
# the whole folder or the C++ tests too, the module waits for them, as two builds in one folder
# would race.
MODULE_WAITS_FOR = $(if $(filter all build bench fuzz,$(MAKECMDGOALS)),build,$(if \
  $(filter test test-cpp build-tests,$(MAKECMDGOALS)),build-tests))
python: deps $(BUILD)/.configured-$(WERROR) $(MODULE_WAITS_FOR)
	@echo "building veltrane's C++ library and Python module in $(BUILD)" \
	  "(the first build takes minutes, about 10 on 2 cores; later runs rebuild only what changed)"
	cmake --build $(BUILD) -j $(JOBS) --target _core
	@echo "installing veltrane into $(PYTHON)"
	rm -f $(BUILD)/.skbuild-info.json
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -q --no-build-isolation --no-deps \
	  --config-settings=build-dir=$(abspath $(BUILD)) --config-settings=build.targets=_core \
	  $(addprefix --config-settings=cmake.define.,$(RELEASE_DEFINES)) .

test-cpp: build-tests
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-python: python test-py-deps
	$(PYTHON) -m pytest -q tests/python

test: test-cpp test-python

$(ASAN_BUILD)/.configured: Makefile | deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja $(SANITIZER_OPTIONS) -DVELTRANE_SANITIZE=ON
	touch $@

test-asan: deps $(ASAN_BUILD)/.configured
	@echo "building veltrane's C++ library and C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer in $(ASAN_BUILD)" \
	  "(the first build takes minutes on a small machine; later runs rebuild only what changed)"
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The pool's waiting threads run other queued work, so every parallel test here checks that
# work handed between threads is properly synchronized. Only the test files whose tests start
# threads are built and run (CMakeLists.txt lists the others), and no fuzz-seed replay: the package
# readers run on one thread, and the AddressSanitizer run replays them.
$(TSAN_BUILD)/.configured: Makefile | deps
	cmake -S . -B $(TSAN_BUILD) -G Ninja $(SANITIZER_OPTIONS) -DVELTRANE_SANITIZE_THREAD=ON -DVELTRANE_BUILD_FUZZ_REPLAYS=OFF \
	  -DVELTRANE_THREADED_TESTS_ONLY=ON
	touch $@

test-tsan: deps $(TSAN_BUILD)/.configured
	@echo "building veltrane's C++ library and C++ tests with ThreadSanitizer in $(TSAN_BUILD)" \
	  "(the first build takes minutes on a small machine; later runs rebuild only what changed)"
	cmake --build $(TSAN_BUILD) -j $(JOBS)
	cd $(TSAN_BUILD) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" ctest --output-on-failure -j $(JOBS)

# libFuzzer runs of the tree-list readers, of whole packages (JSON through Model::deserialize, CBOR
# as the artifact reads it) and of whole compiled artifacts, FUZZ_SECONDS each (default 60), with AddressSanitizer and
# UndefinedBehaviorSanitizer, starting from seeds the project writes. Clang 16 does not yet announce
# the concepts level libstdc++ 12 wants before it offers std::expected, hence the macro.
FUZZ_SECONDS ?= 60
FUZZ_CXX ?= clang++-16
FUZZ_BUILD ?= build/fuzz
FUZZ_PACKAGES := clang-16 libfuzzer-16-dev
FUZZ_SOURCES := src/support/utf8.cpp src/support/json_cursor.cpp src/support/cbor_cursor.cpp \
  src/support/number_text.cpp src/support/check.cpp src/core/ir/buffered_value.cpp \
  src/core/ir/read_message.cpp src/core/ir/cbor_source.cpp src/core/ir/reader.cpp
FUZZ_FLAGS := -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -ffp-contract=off -Wall -Wextra -Isrc -Ifuzz -Itests/cpp/core/ir -Wno-macro-redefined -D__cpp_concepts=202002L

fuzz-deps:
	$(call apt_install,$(FUZZ_PACKAGES))

# The package targets rebuild whole models, so they link the whole core, compiled once into
# objects (with their header dependencies) that later runs reuse.
FUZZ_PACKAGE_TARGETS := deserialize_model_json read_package_cbor deserialize_compiled
FUZZ_CORE_SOURCES := $(shell find src -name '*.cpp' 2>/dev/null)
FUZZ_CORE_OBJECTS := $(patsubst src/%.cpp,$(FUZZ_BUILD)/obj/%.o,$(FUZZ_CORE_SOURCES))
.SECONDARY: $(FUZZ_CORE_OBJECTS)

$(FUZZ_BUILD)/obj/%.o: src/%.cpp | fuzz-deps
	@mkdir -p $(dir $@)
	$(FUZZ_CXX) $(FUZZ_FLAGS) -MMD -MP -c $< -o $@

-include $(FUZZ_CORE_OBJECTS:.o=.d)

$(FUZZ_BUILD)/%: fuzz/%.cpp fuzz/exercise_model.h $(FUZZ_CORE_OBJECTS)
	$(FUZZ_CXX) $(FUZZ_FLAGS) $(FUZZ_CORE_OBJECTS) $< -o $@

fuzz: fuzz-deps build $(addprefix $(FUZZ_BUILD)/,$(FUZZ_PACKAGE_TARGETS))
	@mkdir -p $(FUZZ_BUILD)
	@for encoding in json cbor; do \
	  echo "== read_tree_$$encoding"; \
	  $(FUZZ_CXX) $(FUZZ_FLAGS) $(FUZZ_SOURCES) fuzz/read_tree_$$encoding.cpp -o $(FUZZ_BUILD)/read_tree_$$encoding || exit 1; \
	  $(BUILD)/fuzz_read_tree_$${encoding}_replay --write-seeds $(FUZZ_BUILD)/corpus_$$encoding || exit 1; \
	  $(FUZZ_BUILD)/read_tree_$$encoding -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus_$$encoding || exit 1; \
	done
	@for target in $(FUZZ_PACKAGE_TARGETS); do \
	  echo "== $$target"; \
	  $(BUILD)/fuzz_$${target}_replay --write-seeds $(FUZZ_BUILD)/corpus_$$target || exit 1; \
	  $(FUZZ_BUILD)/$$target -max_total_time=$(FUZZ_SECONDS) -max_len=65536 -print_final_stats=1 \
	    $(FUZZ_BUILD)/corpus_$$target || exit 1; \
	done

demo: python
	$(PYTHON) examples/quickstart.py

bench: build
	@for b in $(BUILD)/bench_*; do echo "== $$b"; $$b; done

# One tree from NumPy, stage by stage, beside LightGBM and XGBoost (installed into $(PYTHON) when
# missing); BENCH_ARGS picks rows, thread counts and sections, e.g. BENCH_ARGS="--sections predict".
BENCH_ARGS ?=
bench-python: python
	$(PYTHON) bench/bench_first_half.py $(BENCH_ARGS)

clean:
	rm -rf build
