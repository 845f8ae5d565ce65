# Every target sets itself up: a venv for the chosen interpreter with the tools that target needs,
# the modules built and installed, then the run. Each set-up step prints one line saying what it
# does before it starts; run again, a target redoes only what changed.

PYTHON ?= 3.10
PYTEST_ARGS ?=
BENCH_ARGS ?=
SUPPORTED := 3.10 3.11 3.12 3.13

.PHONY: all install test demo lint bench sanitize test-clang test-debug wheels test-wheels clean
all: test

# The set-up steps write into the same venvs, so they run one at a time (the build itself runs in
# parallel, under ninja).
.NOTPARALLEL:
# Some stamps check what they stand for (the venv's interpreter, its tools, a build tree's
# compiler) through a prerequisite that names a phony target when it no longer holds.
.SECONDEXPANSION:

# Only `clean` runs without an interpreter, and `test-debug` brings its own (it runs the rest in
# a make of its own with PYTHON set to it). For any other goal the interpreter is found and its
# version checked before anything is made, so a missing or unsupported one leaves nothing behind.
ifneq ($(filter-out clean test-debug,$(or $(MAKECMDGOALS),all)),)
# find-python says on its own line why it found none.
INTERPRETER := $(shell tools/find-python $(PYTHON))
ifeq ($(INTERPRETER),)
$(error Python 3.10 to 3.13 needed, none found for PYTHON=$(PYTHON))
endif
PYFULL := $(shell $(INTERPRETER) -c 'import platform; print(platform.python_version())' 2>/dev/null)
# What a venv made by this interpreter has in its pyvenv.cfg, to tell a venv of another one.
VENV_ORIGIN_CODE := import os, sys; v = sys.version_info; print("home=" + os.path.dirname(os.path.abspath(sys._base_executable)), "version=%d.%d.%d" % v[:3], *(["executable=" + os.path.realpath(sys.executable)] if v >= (3, 11) else []))
VENV_ORIGIN := $(shell $(INTERPRETER) -c '$(VENV_ORIGIN_CODE)' 2>/dev/null)
PYVER := $(basename $(PYFULL))
ifeq ($(filter $(SUPPORTED),$(PYVER)),)
$(error Python 3.10 to 3.13 needed, found $(or $(PYFULL),one that does not run) at $(INTERPRETER))
endif
endif

# One venv per purpose and interpreter (3.10 unsuffixed), each with its own CMake build tree under
# build/, so no two installs ever reconfigure each other's tree.
SUFFIX := $(if $(filter 3.10,$(PYVER)),,-$(PYVER))
VENV := .venv$(SUFFIX)
PY := $(VENV)/bin/python
DEMO_VENV := .venv-demo$(SUFFIX)
SAN_VENV := .venv-sanitize$(SUFFIX)
CLANG_VENV = .venv-$(subst ++,,$(notdir $(CLANG_CXX)))$(SUFFIX)
build_tree = build/$(patsubst .%,%,$(1))
# README.md is the long description in the metadata.
SOURCES := $(shell find src -type f) CMakeLists.txt pyproject.toml cmake/exports.map README.md
comma := ,
pinned = $(subst $() ,$(comma) ,$(strip $(shell sed -n 's/^\([A-Za-z0-9_.-]*\)==.*/\1/p' $(1))))

# The venv stamps, for any venv of ours (.venv, .venv-demo, .venv-3.13, ...). A venv whose
# making failed is removed again. pip is updated because the one bundled with an early 3.10
# predates the --config-settings the build passes.
# A venv made by another interpreter than this one (one found first on PATH, then through pyenv,
# of the same minor version) is made anew, and so are its build trees (make test's venv builds
# the portable wheel too).
%/.created: $$(call venv_elsewhere,$$*)
	@if [ -d $* ]; then \
		echo "removing $* and $(call build_tree,$*) to make them anew: $* was made by another interpreter ($(call venv_origin,$*)), not by $(INTERPRETER) ($(VENV_ORIGIN))"; \
		rm -rf $* $(call build_tree,$*) $(call wheel_dir,$*) $(if $(filter $*,$(VENV)),$(PORTABLE_TREE)); \
	fi
	@echo "making the virtual environment $* with Python $(PYFULL) ($(INTERPRETER)), $(PURPOSE), and updating its pip"
	@$(INTERPRETER) -m venv $* && $*/bin/python -m pip install --quiet --upgrade pip || { rm -rf $*; exit 1; }
	@touch $@

# A tool removed from a venv after its stamp was made (a `pip uninstall cmake`) is installed again.
%/.build-tools: requirements-build.txt %/.created $$(call tools_gone,$$*,build)
	@echo "installing the build tools into $* to build the modules with ($(call pinned,requirements-build.txt), pinned in requirements-build.txt)$(call gone_note,$*,build)"
	@$*/bin/python -m pip install --quiet -r requirements-build.txt
	@touch $@

%/.tools: requirements-dev.txt requirements-build.txt %/.build-tools $$(call tools_gone,$$*,dev)
	@echo "installing the test and lint tools into $* to run the suite with ($(call pinned,requirements-dev.txt), pinned in requirements-dev.txt)$(call gone_note,$*,dev)"
	@$*/bin/python -m pip install --quiet -r requirements-dev.txt
	@touch $@

.PHONY: venv-elsewhere tools-gone compiler-changed
venv_origin = $(shell sed -n 's/^\(home\|version\|executable\) = /\1=/p' $(1)/pyvenv.cfg 2>/dev/null)
venv_elsewhere = $(if $(wildcard $(1)/.created),$(if $(filter-out $(VENV_ORIGIN),$(call venv_origin,$(1)))$(filter-out $(call venv_origin,$(1)),$(VENV_ORIGIN)),venv-elsewhere))
# The files each set of tools puts into a venv, by which a removed one shows.
build_tool_files = bin/cmake bin/ninja $(PACKAGES)/scikit_build_core
dev_tool_files = bin/pytest bin/ruff bin/mypy bin/pyright $(PACKAGES)/hypothesis
PACKAGES = lib/python$(PYVER)/site-packages
tool_files_gone = $(filter-out $(wildcard $(addprefix $(1)/,$($(2)_tool_files))),$(addprefix $(1)/,$($(2)_tool_files)))
tools_gone = $(if $(wildcard $(1)/.$(if $(filter dev,$(2)),tools,build-tools)),$(if $(call tool_files_gone,$(1),$(2)),tools-gone))
gone_note = $(if $(call tools_gone,$(1),$(2)),$(comma) again: $(notdir $(call tool_files_gone,$(1),$(2))) went missing from it)

.PRECIOUS: %/.created %/.build-tools %/.tools

# $(call build-wheel,VENV,NOTE,PIP OPTIONS,ENVIRONMENT): a developer build (warnings are errors)
# with the venv's build tools, in the venv's own build tree, packed as a wheel into build/wheels/.
# The runtime's test probe is built into the tree too (the tests load it from there), never packed.
define build-wheel
	@reason=$$($(4) tools/tree-compiler $(call build_tree,$(1))); if [ -n "$$reason" ]; then \
		echo "removing the build tree $(call build_tree,$(1)) to configure it anew: $$reason"; rm -rf $(call build_tree,$(1)); fi
	@echo "building the modules$(2) in $(call build_tree,$(1)) (a first build compiles everything; later ones only what changed)"
	@rm -rf $(call wheel_dir,$(1))
	@$(4) $(1)/bin/python -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir $(call wheel_dir,$(1)) \
		--config-settings=build-dir=$(call build_tree,$(1)) \
		--config-settings=cmake.define.VELNOR_WARNINGS_AS_ERRORS=ON \
		--config-settings=cmake.define.VELNOR_RUNTIME_PROBE=ON $(3) .
	@touch $(1)/.wheel
endef
wheel_dir = build/wheels/$(patsubst .%,%,$(1))
# $(call compiler_changed,VENV,ENVIRONMENT): a prerequisite of the venv's wheel, phony when its
# build tree was configured with another compiler than the one the build is given.
compiler_changed = $(if $(shell $(2) tools/tree-compiler $(call build_tree,$(1))),compiler-changed)

# $(call install-wheel,BUILDING VENV,VENV)
define install-wheel
	@echo "installing the modules built in $(call build_tree,$(1)) into $(2)"
	@$(2)/bin/python -m pip install --quiet --no-deps --force-reinstall $(call wheel_dir,$(1))/*.whl
	@touch $(2)/.installed
endef

%/.installed: %/.wheel
	$(call install-wheel,$*,$*)

.PRECIOUS: %/.wheel %/.installed

$(VENV)/.created: PURPOSE = to build the modules in and to run the tests, lint and benchmarks
$(VENV)/.wheel: $(VENV)/.build-tools $(SOURCES) $$(call compiler_changed,$(VENV))
	$(call build-wheel,$(VENV))

install: $(VENV)/.installed

test: $(VENV)/.tools $(VENV)/.installed
	$(PY) -m pytest $(PYTEST_ARGS)

# The demo needs the modules and nothing else: its venv gets the wheel built in .venv's tree (the
# build that make test installs too) and no tools.
$(DEMO_VENV)/.created: PURPOSE = to run the demo in, with the modules alone
$(DEMO_VENV)/.installed: $(DEMO_VENV)/.created $(VENV)/.wheel
	$(call install-wheel,$(VENV),$(DEMO_VENV))

demo: $(DEMO_VENV)/.installed
	$(DEMO_VENV)/bin/python examples/demo.py

lint: $(VENV)/.tools
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

# The benchmarks of bench/: each figure the median over rounds of two variants' paired ratio,
# the variants of a round run in alternating slices so that the machine's changes of speed weigh
# on both alike, measured in one run and printed as a table and written to build/bench-cp310.json (cp313 for PYTHON=3.13, and so on).
# BENCH_ARGS="--only deploy" runs one. BENCH_ON=wheel runs them against this interpreter's
# portable wheel instead, installed as make test-wheels installs it, into
# build/bench-wheel-cp310.json (and so on).
BENCH_ON ?= build
ifeq ($(BENCH_ON),wheel)
bench: $$(TOOLCHAIN_VENV)/.toolchain $$(WHEEL_VENV)/.installed
	$(WHEEL_VENV)/bin/python bench/run.py --results build/bench-wheel-$(PYTAG).json $(BENCH_ARGS)
else
bench: $(VENV)/.installed
	$(PY) bench/run.py $(BENCH_ARGS)
endif

# The sanitizer build: the modules with ASan and UBSan, frame pointers kept, in a venv and build
# tree of their own, and the whole suite run against them with the sanitizer runtimes preloaded
# into the uninstrumented interpreter. PYTHONMALLOC=malloc puts every object on the sanitized heap
# so a stray reference shows as a use after free. The interpreter leaks at exit by design, so leak
# detection is off; any other report ends the run with a failure.
SAN_PY := $(SAN_VENV)/bin/python
SAN_CXX ?= g++
SAN_PRELOAD = $(shell $(SAN_CXX) -print-file-name=libasan.so) $(shell $(SAN_CXX) -print-file-name=libubsan.so)
SAN_ENV = LD_PRELOAD="$(SAN_PRELOAD)" PYTHONMALLOC=malloc \
	ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:check_initialization_order=1 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

$(SAN_VENV)/.created: PURPOSE = for the sanitizer build and the suite run against it
$(SAN_VENV)/.wheel: $(SAN_VENV)/.build-tools $(SOURCES) $$(call compiler_changed,$(SAN_VENV),CXX=$(SAN_CXX))
	$(call build-wheel,$(SAN_VENV), with ASan and UBSan ($(SAN_CXX)),--config-settings=cmake.build-type=RelWithDebInfo --config-settings=cmake.define.VELNOR_SANITIZE=ON,CXX=$(SAN_CXX))

# A module built without the sanitizers would pass silently, so each one must need libasan.
sanitize: $(SAN_VENV)/.tools $(SAN_VENV)/.installed
	@modules=$$(find $(SAN_VENV) -path '*/velnor/*' -name '*.so'); \
	test $$(echo $$modules | wc -w) -eq 8 || { echo "sanitize: expected 8 modules: $$modules" >&2; exit 1; }; \
	for module in $$modules; do \
		readelf -d $$module | grep -q 'libasan' || { echo "sanitize: $$module is not instrumented" >&2; exit 1; }; \
	done
	$(SAN_ENV) $(SAN_PY) -m pytest --capture=sys $(PYTEST_ARGS)

# The suite against a clang build, in a venv and build tree of their own. clang is the
# distribution's (its package is installed when missing); if it cannot be installed, the target
# says so and is skipped, while a build or test failure with clang fails it.
CLANG_CXX ?= clang++
CLANG_PACKAGE ?= clang

$(CLANG_VENV)/.created: PURPOSE = for the $(CLANG_CXX) build and the suite run against it
$(CLANG_VENV)/.wheel: $(CLANG_VENV)/.build-tools $(SOURCES) $$(call compiler_changed,$(CLANG_VENV),CXX=$(CLANG_CXX))
	$(call build-wheel,$(CLANG_VENV), with $(CLANG_CXX),,CXX=$(CLANG_CXX))

test-clang:
	@if tools/ensure-compiler $(CLANG_CXX) $(CLANG_PACKAGE); then \
		$(MAKE) --no-print-directory test-clang-suite; \
	else \
		echo "test-clang: skipped: $(CLANG_CXX) is not installed and could not be installed"; \
	fi

.PHONY: test-clang-suite
test-clang-suite: $(CLANG_VENV)/.tools $(CLANG_VENV)/.installed
	$(CLANG_VENV)/bin/python -m pytest $(PYTEST_ARGS)

# The suite on an interpreter built with assertions, reference-count checks and the debug
# allocator (Debian's python3.11d; its packages are installed when missing), which sees what the
# sanitizer build cannot: a fault that shows in the interpreter's own code. The modules are built
# against its headers (Py_DEBUG, the "d" ABI and its extension suffix) and without NDEBUG, so the
# assertions of the interpreter's inline functions are compiled into them too; a venv and build
# tree of their own. If the interpreter cannot be installed, the target says so and is skipped,
# while a build or test failure fails it.
DEBUG_PYTHON ?= python3.11d
DEBUG_PACKAGES ?= python3.11-dbg python3.11-dev python3.11-venv
DEBUG_VENV := .venv-debug

test-debug:
	@if tools/ensure-debug-python $(DEBUG_PYTHON) $(DEBUG_PACKAGES); then \
		$(MAKE) --no-print-directory test-debug-suite PYTHON=$(DEBUG_PYTHON); \
	else \
		echo "test-debug: skipped: the debug interpreter $(DEBUG_PYTHON) is missing or incomplete and could not be installed"; \
	fi

$(DEBUG_VENV)/.created: PURPOSE = for the build against the debug interpreter and the suite run on it
# A debug build shows every warning; pip's own ResourceWarnings are no concern of the set-up steps.
$(DEBUG_VENV)/%: export PYTHONWARNINGS = ignore::ResourceWarning
$(DEBUG_VENV)/.wheel: $(DEBUG_VENV)/.build-tools $(SOURCES) $$(call compiler_changed,$(DEBUG_VENV))
	$(call build-wheel,$(DEBUG_VENV), for the debug interpreter with assertions,--config-settings=cmake.build-type=Debug)

# Each of the eight modules must have the debug interpreter's extension suffix (or it would not be
# found), check reference counts as that interpreter does (or it was compiled with a release
# pyconfig.h), and import there.
.PHONY: test-debug-suite debug-interpreter
test-debug-suite: debug-interpreter $(DEBUG_VENV)/.tools $(DEBUG_VENV)/.installed
	@suffix=$$($(INTERPRETER) -c 'import sysconfig; print(sysconfig.get_config_var("EXT_SUFFIX"))'); \
	modules=$$(find $(DEBUG_VENV) -path '*/velnor/*' -name '*.so'); \
	test $$(echo $$modules | wc -w) -eq 8 || { echo "test-debug: expected 8 modules: $$modules" >&2; exit 1; }; \
	for module in $$modules; do \
		case $$module in *$$suffix) ;; *) echo "test-debug: $$module is not built for $(INTERPRETER) ($$suffix)" >&2; exit 1;; esac; \
		nm -D --undefined-only $$module | grep -qw _Py_NegativeRefcount || { echo "test-debug: $$module does not check reference counts (built without Py_DEBUG)" >&2; exit 1; }; \
	done; \
	PYTHONPATH=standin $(DEBUG_VENV)/bin/python -c 'import sys; [__import__(name) for name in sys.argv[1:]]' \
		$$(echo $$modules | tr ' ' '\n' | sed 's,.*/site-packages/,,; s,\.cpython.*,,; s,/,.,g') || \
		{ echo "test-debug: the modules do not import in $(DEBUG_VENV)" >&2; exit 1; }
	$(DEBUG_VENV)/bin/python -m pytest $(PYTEST_ARGS)

# The venv of the suite on the debug interpreter must be made by it, not by the PYTHON of a make
# that asked for test-debug-suite directly.
debug-interpreter:
	@$(INTERPRETER) -c 'import sys; sys.gettotalrefcount' 2>/dev/null || \
		{ echo "test-debug: $(INTERPRETER) is not a debug build; make test-debug runs on $(DEBUG_PYTHON)" >&2; exit 1; }

# The wheels a user installs, in dist/: one per supported interpreter, built by zig's clang (the
# pinned ziglang package, through tools/zig-cc) for the manylinux_2_17 baseline (glibc 2.17, the
# C++ runtime linked in), each checked by auditwheel and tagged manylinux_2_17_x86_64, and the
# sdist. Each interpreter's wheel is built with the build tools of its own venv (the one make test
# uses), in a build tree of its own, by a make of its own with PYTHON set to it; the toolchain
# lives in one venv of its own.
TOOLCHAIN_VENV := .venv-toolchain
TOOLS_BIN := $(TOOLCHAIN_VENV)/bin
ZIG = $(firstword $(wildcard $(TOOLCHAIN_VENV)/lib/python*/site-packages/ziglang/zig))
PROJECT_VERSION := $(shell sed -n 's/^version = "\(.*\)"$$/\1/p' pyproject.toml)
DIST_NAME := velnor_native_services
SDIST := dist/$(DIST_NAME)-$(PROJECT_VERSION).tar.gz
PYTAG = cp$(subst .,,$(PYVER))
PORTABLE_TREE = build/portable/$(PYTAG)
PORTABLE_TARGET ?= x86_64-linux-gnu.2.17
# Unused sections dropped and symbols stripped at the link, so the shipped copy needs no strip.
# The unwinder is libgcc_s's, as for the interpreter's own threads: glibc's pthread_exit unwinds
# an ending thread with it, through our frames too, and two unwinders in one stack crash there.
# Linking the system's copy records only its name and the unwinder's oldest symbol versions
# (GCC_3.0, GCC_3.3), which every manylinux_2_17 system has. The compiler's own archiver is zig's
# too, for the link-time optimisation's objects.
LIBGCC_S := $(shell g++ -print-file-name=libgcc_s.so.1 2>/dev/null)
PORTABLE_SETTINGS = \
	--config-settings=cmake.define.CMAKE_AR=$(CURDIR)/tools/zig-ar \
	--config-settings=cmake.define.CMAKE_RANLIB=$(CURDIR)/tools/zig-ranlib \
	--config-settings=cmake.define.CMAKE_CXX_COMPILER_AR=$(CURDIR)/tools/zig-ar \
	--config-settings=cmake.define.CMAKE_CXX_COMPILER_RANLIB=$(CURDIR)/tools/zig-ranlib \
	"--config-settings=cmake.define.CMAKE_CXX_FLAGS=-ffunction-sections -fdata-sections" \
	"--config-settings=cmake.define.CMAKE_MODULE_LINKER_FLAGS=-Wl,--gc-sections -Wl,--strip-all $(LIBGCC_S)"

# The toolchain's venv is made by whichever interpreter comes first and used by every other.
$(TOOLCHAIN_VENV)/.created:
	@echo "making the virtual environment $(TOOLCHAIN_VENV) with Python $(PYFULL) ($(INTERPRETER)), for the portable toolchain and the wheel checks, and updating its pip"
	@$(INTERPRETER) -m venv $(TOOLCHAIN_VENV) && $(TOOLS_BIN)/python -m pip install --quiet --upgrade pip || { rm -rf $(TOOLCHAIN_VENV); exit 1; }
	@touch $@
$(TOOLCHAIN_VENV)/.toolchain: requirements-wheels.txt requirements-build.txt $(TOOLCHAIN_VENV)/.created $$(if $$(ZIG),$$(if $$(wildcard $(TOOLS_BIN)/auditwheel $(TOOLS_BIN)/wheel),,tools-gone),tools-gone)
	@echo "installing the portable toolchain into $(TOOLCHAIN_VENV) ($(call pinned,requirements-wheels.txt), pinned in requirements-wheels.txt; about 450 MB)"
	@$(TOOLS_BIN)/python -m pip install --quiet -r requirements-wheels.txt
	@touch $@

# WHEELS chooses what make wheels and make test-wheels take: interpreters and "sdist" (CI: 3.10).
WHEELS ?= $(SUPPORTED) sdist
WHEEL_PYTHONS = $(filter-out sdist,$(WHEELS))

wheels: $(TOOLCHAIN_VENV)/.toolchain
	@for version in $(WHEEL_PYTHONS); do \
		$(MAKE) --no-print-directory portable-wheel PYTHON=$$version || exit 1; \
	done
	@$(if $(filter sdist,$(WHEELS)),$(MAKE) --no-print-directory sdist,:)
	@echo "dist/ holds:"; cd dist && ls -l $(DIST_NAME)-$(PROJECT_VERSION)[.-]* | awk '{ printf "  %-70s %7.0f KB\n", $$9, $$5 / 1024 }'

.PHONY: portable-wheel sdist
portable-wheel: $(PORTABLE_TREE)/.wheel
	@:

$(PORTABLE_TREE)/.wheel: $(VENV)/.build-tools $(SOURCES) requirements-wheels.txt tools/zig-cc tools/audit-wheel
	@echo "building the portable wheel for $(PYTAG) in $(PORTABLE_TREE) (zig c++ for $(PORTABLE_TARGET), with the build tools of $(VENV); a first build compiles everything, later ones only what changed)"
	@test -x "$(ZIG)" || { echo "wheels: no zig in $(TOOLCHAIN_VENV): run make wheels" >&2; exit 1; }
	@test -f "$(LIBGCC_S)" || { echo "wheels: g++ names no libgcc_s.so.1 to link the unwinder from: install g++" >&2; exit 1; }
	@rm -rf $(PORTABLE_TREE)/wheel dist/$(DIST_NAME)-$(PROJECT_VERSION)-$(PYTAG)-*.whl
	@VELNOR_ZIG=$(CURDIR)/$(ZIG) VELNOR_ZIG_TARGET=$(PORTABLE_TARGET) CC=$(CURDIR)/tools/zig-cc CXX=$(CURDIR)/tools/zig-c++ \
		$(PY) -m pip wheel --quiet --no-build-isolation --no-deps --wheel-dir $(PORTABLE_TREE)/wheel \
		--config-settings=build-dir=$(PORTABLE_TREE)/tree \
		--config-settings=cmake.define.VELNOR_WARNINGS_AS_ERRORS=ON $(PORTABLE_SETTINGS) .
	@echo "checking the $(PYTAG) wheel with auditwheel (consistent with manylinux_2_17_x86_64, no shared library but glibc's and libgcc_s) and tagging it so into dist/"
	@mkdir -p dist && tools/audit-wheel $(TOOLS_BIN) $(PORTABLE_TREE)/wheel/*.whl dist
	@touch $@

sdist: $(SDIST)
	@:
$(SDIST): $(TOOLCHAIN_VENV)/.toolchain $(SOURCES) $(wildcard $(shell git ls-files 2>/dev/null))
	@echo "making the sdist $(SDIST) with the pinned build backend of $(TOOLCHAIN_VENV)"
	@mkdir -p dist && rm -f $(SDIST)
	@$(TOOLS_BIN)/python -c 'import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])' dist >/dev/null

# The suite against each wheel as a user installs it: a venv of the wheel's interpreter made
# afresh whenever its wheel changed, with the test tools of requirements-dev.txt and the wheel
# alone (no build tools), and the venv's pytest (so the checkout is not on sys.path);
# tests/test_installed.py checks that the modules run are that wheel's. Then the sdist, installed
# by pip into a fresh venv of PYTHON, which builds it with the regular compiler. Every suite runs,
# and the target fails if any failed.
WHEEL_VENV = .venv-wheel-$(PYTAG)
SDIST_VENV := .venv-sdist$(SUFFIX)
# $(call fresh-venv,VENV,WHAT IS INSTALLED,PIP ARGUMENTS)
define fresh-venv
	@echo "making the virtual environment $(1) afresh with Python $(PYFULL) ($(INTERPRETER)), with the test tools and $(2)"
	@rm -rf $(1)
	@$(INTERPRETER) -m venv $(1) && $(1)/bin/python -m pip install --quiet --upgrade pip && \
		sed '/^-r /d' requirements-dev.txt >$(1)/requirements-test.txt && \
		$(1)/bin/python -m pip install --quiet -r $(1)/requirements-test.txt && \
		$(1)/bin/python -m pip install --quiet $(3) || { rm -rf $(1); exit 1; }
	@touch $(1)/.installed
endef

test-wheels: $(TOOLCHAIN_VENV)/.toolchain
	@failed=; for version in $(WHEEL_PYTHONS); do \
		$(MAKE) --no-print-directory wheel-suite PYTHON=$$version || failed="$$failed $$version"; \
	done; \
	$(if $(filter sdist,$(WHEELS)),$(MAKE) --no-print-directory sdist-suite || failed="$$failed sdist";) \
	if [ -n "$$failed" ]; then echo "test-wheels: the suite failed against:$$failed" >&2; exit 1; fi; \
	echo "test-wheels: the suite passed against each of $(WHEELS), installed"

.PHONY: wheel-suite sdist-suite
$(WHEEL_VENV)/.installed: $(PORTABLE_TREE)/.wheel requirements-dev.txt
	$(call fresh-venv,$(WHEEL_VENV),the $(PYTAG) wheel alone (no build tools),--no-deps --no-index dist/$(DIST_NAME)-$(PROJECT_VERSION)-$(PYTAG)-$(PYTAG)-manylinux_2_17_x86_64.whl)

wheel-suite: $(WHEEL_VENV)/.installed
	VELNOR_EXPECT_TAG=$(PYTAG)-$(PYTAG)-manylinux_2_17_x86_64 $(WHEEL_VENV)/bin/pytest $(PYTEST_ARGS)

$(SDIST_VENV)/.installed: $(SDIST) requirements-dev.txt
	$(call fresh-venv,$(SDIST_VENV),the sdist: pip builds it in a temporary tree with the regular compiler ($(if $(filter environment command line,$(origin CXX)),$(CXX),c++)),--no-deps $(SDIST))

sdist-suite: $(SDIST_VENV)/.installed
	VELNOR_EXPECT_TAG=$(PYTAG)-$(PYTAG)-linux_x86_64 $(SDIST_VENV)/bin/pytest $(PYTEST_ARGS)

# Everything the targets, the tests, the demo and the benchmarks make; needs no interpreter.
clean:
	rm -rf build dist .venv .venv-* .pytest_cache .hypothesis .mypy_cache .ruff_cache examples/.state
	find . -path ./.git -prune -o -name __pycache__ -type d -prune -exec rm -rf {} +
