# Every target sets itself up: a venv for the chosen interpreter, the pinned tools, the modules
# built and installed, then the run. Run again, it rebuilds only what changed.

PYTHON ?= 3.10
INTERPRETER := $(shell tools/find-python $(PYTHON))
ifeq ($(INTERPRETER),)
$(error no Python interpreter for PYTHON=$(PYTHON))
endif
PYVER := $(shell $(INTERPRETER) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
VENV := $(if $(filter 3.10,$(PYVER)),.venv,.venv-$(PYVER))
PY := $(VENV)/bin/python
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml cmake/exports.map
PYTEST_ARGS ?=

.PHONY: all install test demo sanitize clean
all: test

# Any virtual environment of ours (.venv, .venv-3.13, .venv-sanitize, ...): made with the chosen
# interpreter, then given the pinned tools. The stamps are kept between runs.
%/.created:
	$(INTERPRETER) -m venv $*
	touch $@

%/.tools: requirements-dev.txt %/.created
	$*/bin/python -m pip install --quiet --upgrade pip
	$*/bin/python -m pip install --quiet -r requirements-dev.txt
	touch $@

.PRECIOUS: %/.created %/.tools

$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	touch $@

install: $(VENV)/.installed

test: $(VENV)/.installed
	$(PY) -m pytest $(PYTEST_ARGS)

demo: $(VENV)/.installed
	$(PY) examples/demo.py

# The benchmarks of bench/: each figure a ratio of medians measured side by side in one run,
# printed as a table and written to build/bench.json. BENCH_ARGS="--only deploy" runs one.
BENCH_ARGS ?=
.PHONY: bench
bench: $(VENV)/.installed
	$(PY) bench/run.py $(BENCH_ARGS)

# The sanitizer build: the modules with ASan and UBSan, frame pointers kept, in a venv and build
# tree of their own, and the whole suite run against them with the sanitizer runtimes preloaded
# into the uninstrumented interpreter. PYTHONMALLOC=malloc puts every object on the sanitized heap
# so a stray reference shows as a use after free. The interpreter leaks at exit by design, so leak
# detection is off; any other report ends the run with a failure.
SAN_SUFFIX := $(if $(filter 3.10,$(PYVER)),,-$(PYVER))
SAN_VENV := .venv-sanitize$(SAN_SUFFIX)
SAN_PY := $(SAN_VENV)/bin/python
SAN_BUILD := build/sanitize$(SAN_SUFFIX)
SAN_CXX ?= g++
SAN_PRELOAD = $(shell $(SAN_CXX) -print-file-name=libasan.so) $(shell $(SAN_CXX) -print-file-name=libubsan.so)
SAN_ENV = LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(SAN_VENV)/.installed: $(SAN_VENV)/.tools $(SOURCES)
	CXX=$(SAN_CXX) $(SAN_PY) -m pip install --quiet --no-build-isolation --no-deps \
		--config-settings=build-dir=$(SAN_BUILD) \
		--config-settings=cmake.build-type=RelWithDebInfo \
		--config-settings=cmake.define.VELNOR_SANITIZE=ON .
	touch $@

# A module built without the sanitizers would pass silently, so each one must need libasan.
sanitize: $(SAN_VENV)/.installed
	@modules=$$(find $(SAN_VENV) -path '*/velnor/*' -name '*.so'); \
	test $$(echo $$modules | wc -w) -eq 8 || { echo "sanitize: expected 8 modules: $$modules" >&2; exit 1; }; \
	for module in $$modules; do \
		readelf -d $$module | grep -q 'libasan' || { echo "sanitize: $$module is not instrumented" >&2; exit 1; }; \
	done
	$(SAN_ENV) $(SAN_PY) -m pytest --capture=sys $(PYTEST_ARGS)

clean:
	rm -rf build .venv .venv-* .pytest_cache
