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

.PHONY: all install test demo clean
all: test

$(VENV)/.created:
	$(INTERPRETER) -m venv $(VENV)
	touch $@

$(VENV)/.tools: requirements-dev.txt $(VENV)/.created
	$(PY) -m pip install --quiet --upgrade pip
	$(PY) -m pip install --quiet -r requirements-dev.txt
	touch $@

$(VENV)/.installed: $(VENV)/.tools $(SOURCES)
	$(PY) -m pip install --quiet --no-build-isolation --no-deps .
	touch $@

install: $(VENV)/.installed

test: $(VENV)/.installed
	$(PY) -m pytest $(PYTEST_ARGS)

demo: $(VENV)/.installed
	$(PY) examples/demo.py

clean:
	rm -rf build .venv .venv-* .pytest_cache
