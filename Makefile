# The operator's and developer's vocabulary. Every target installs what it
# needs first (scripts/install-deps is quiet when everything is present).

SANITIZE ?=
PREFIX ?= /usr/local
RELEASE_DIR := build/release
TEST_DIR := build/debug$(if $(SANITIZE),-$(SANITIZE))
WORKER := $(RELEASE_DIR)/src/services/stowline-worker/cmd/stowline-worker/stowline-worker

.PHONY: deps build test demo demo-linked install update run github-app login-github graph format format-check lint clean

deps:
	@./scripts/install-deps

build: deps
	@cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTW_BUILD_TESTS=OFF >/dev/null
	@cmake --build $(RELEASE_DIR)
	@echo "built $(WORKER)"

# SANITIZE=address or SANITIZE=thread builds and runs the tests under that sanitizer.
test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSTW_SANITIZE=$(SANITIZE) >/dev/null
	@cmake --build $(TEST_DIR)
	@cd $(TEST_DIR) && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j2

# The offline demo: a fake GitHub, two backup runs and a verify.
demo: deps
	@./scripts/demo

# The linked demo: a fake control plane, link, a scheduled run, a backup request.
demo-linked: deps
	@./scripts/demo-linked

# Installs the stripped worker, the operator's reference and the systemd user
# units under PREFIX (bin/, share/doc/stowline-worker/, lib/systemd/user/);
# DESTDIR is honoured for packages.
install: deps
	@./scripts/install $(abspath $(PREFIX))

# Builds and installs the worker, and installs or refreshes the systemd user
# timers of a linked machine (hourly run --scheduled, run --pending-only every
# 10 minutes); prints cron lines where systemd is not running.
update: deps
	@./scripts/update

# A real run with the repository's .env (see src/services/stowline-worker/README.md).
run: build
	@$(WORKER) run

# Registers the backup GitHub App (opens a local page in the browser).
github-app: build
	@$(WORKER) github-app create

# Logs in to GitHub through the backup GitHub App's device flow.
login-github: build
	@$(WORKER) login github

# Redraws the module table of ARCHITECTURE.md from the CMake links.
graph: deps
	@./scripts/module-graph

format:
	@git ls-files '*.cc' '*.h' | xargs clang-format -i

# Fails when a file is not formatted as .clang-format says.
format-check: deps
	@git ls-files '*.cc' '*.h' | xargs clang-format --dry-run -Werror

# clang-tidy 16 with the checks of .clang-tidy on the product's code (tests
# and their fixtures are not linted), every finding an error: each
# translation unit once, as many at a time as this machine has processors
# for the process (run-clang-tidy counts every processor of the host, which
# overloads a CI container pinned to a few). It
# reads the code as C++23; libstdc++ 12 offers <expected> only to compilers
# that announce the final concepts feature, which clang 16 has but does not
# announce.
TIDY_ARGS := -extra-arg=-std=c++2b -extra-arg=-U__cpp_concepts -extra-arg=-D__cpp_concepts=202002L
lint: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
	@run-clang-tidy-16 -clang-tidy-binary clang-tidy-16 -p $(TEST_DIR) -quiet -j$$(nproc) $(TIDY_ARGS) \
	  '$(CURDIR)/(src|tools)/.*(?<!_test)\.cc$$' >$(TEST_DIR)/lint.log 2>&1 || \
	  { grep -E 'error:|warning:' $(TEST_DIR)/lint.log | sort -u; exit 1; }

clean:
	rm -rf build
