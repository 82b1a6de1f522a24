# make setup   install what this Debian or Ubuntu machine lacks (installs nothing when all is there)
# make dist    build the Windows product and its installer package into dist/
# make test    every test: unit tests under ASan+UBSan and under TSan, then the Wine tests
# make demo    the whole life of the service on Wine
# make bench   timing and idle CPU figures on Wine, beside reference services
# make soak    100 start/stop cycles on Wine and the randomised stop test under TSan
# make contract  the contract suite on the simulator and on Wine, in one table
#
# Each build step writes its output to build/logs/<step>.log and shows the end of it only when
# it fails; V=1 shows everything.
SHELL := /bin/bash
# No "Entering directory" lines from this make or from the ones under cmake --build.
MAKEFLAGS += --no-print-directory
JOBS ?= $(shell nproc)
BUILD := build
# What make runs keeps its temporary files in the build tree (mingw's dlltool leaves empty ones
# behind); setup installs packages with the caller's own TMPDIR.
CALLER_TMPDIR := $(TMPDIR)
export TMPDIR := $(CURDIR)/$(BUILD)/tmp
$(shell mkdir -p $(TMPDIR))
export V
STEP := tools/build/step.sh
CMAKE_NATIVE = cmake -S . -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug -DDIST_DIR=$(CURDIR)/dist \
	-DWIN_TOOLS_DIR=$(CURDIR)/$(BUILD)/win/tools -DPACKAGES_DIR=$(CURDIR)/$(BUILD)/packages
# The installer package's version (installer/VERSION), and the next one, which the upgrade tests
# install over it.
VERSION := $(shell tr -d ' \r\n' < installer/VERSION)
NEXT_VERSION := $(shell echo '$(VERSION)' | awk -F. '{ print $$1 "." $$2 "." $$3 + 1 }')

# The stages of make test, one a line: id (its log: build/logs/test-<id>.log) | name | build
# folder | ctest's selection of tests | "wine" for a stage that runs Wine.
TEST_STAGES := \
	'asan|ASan+UBSan unit+PE|asan|-LE wine' \
	'tsan|TSan unit|tsan|-L unit' \
	'wine|Wine|asan|-L wine|wine'

# The contract suite's stages: its simulated half under both sanitizers, its Wine half through
# the end-to-end harness, which keeps the Wine results in build/asan/wine/contract-wine.txt.
CONTRACT_STAGES := \
	'contract-asan|Contract, simulated (ASan+UBSan)|asan|-R ^contract_simulated$$' \
	'contract-tsan|Contract, simulated (TSan)|tsan|-R ^contract_simulated$$' \
	'contract-wine|Contract on Wine|asan|-R ^ContractOnWine\.|wine'

.PHONY: setup dist packages native test demo bench soak contract format clean

# Quiet as the first step of another target; `make setup` itself says what it found.
setup:
	@$(if $(CALLER_TMPDIR),TMPDIR='$(CALLER_TMPDIR)',env -u TMPDIR) tools/build/setup.sh \
		$(if $(filter-out setup,$(MAKECMDGOALS)),--quiet)

dist: setup
	@$(STEP) win-configure cmake -S . -B $(BUILD)/win -G "Unix Makefiles" \
		-DCMAKE_BUILD_TYPE=Release -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake
	@$(STEP) win-build cmake --build $(BUILD)/win -j $(JOBS)
	@mkdir -p dist
	@cp $(BUILD)/win/TovrinContentManager.exe $(BUILD)/win/kverror/KVERROR.dll dist/
	@rm -f dist/*.msi
	@$(STEP) package installer/build.sh dist dist/TovrinContentManager-$(VERSION).msi
	@$(if $(and $(filter 0,$(MAKELEVEL)),$(filter dist,$(MAKECMDGOALS))),\
		echo "dist: $$(ls dist | tr '\n' ' ')")

# The packages the tests install besides dist/'s: the next version (upgrade.msi) and a second
# build of the same version (rebuild.msi). The next version's executable is dist/'s with bytes
# appended after its image, which the loader ignores: an upgrade that left the old executable in
# place then shows.
packages: dist
	@mkdir -p $(BUILD)/packages/next
	@cp dist/TovrinContentManager.exe dist/KVERROR.dll $(BUILD)/packages/next/
	@printf 'Tovrin Content Manager $(NEXT_VERSION)\r\n' >> $(BUILD)/packages/next/TovrinContentManager.exe
	@$(STEP) package-upgrade installer/build.sh $(BUILD)/packages/next $(BUILD)/packages/upgrade.msi $(NEXT_VERSION)
	@$(STEP) package-rebuild installer/build.sh dist $(BUILD)/packages/rebuild.msi $(VERSION)

native: setup
	@$(STEP) asan-configure $(CMAKE_NATIVE) -B $(BUILD)/asan -DSANITIZE=address
	@$(STEP) tsan-configure $(CMAKE_NATIVE) -B $(BUILD)/tsan -DSANITIZE=thread
	@$(STEP) asan-build cmake --build $(BUILD)/asan -j $(JOBS)
	@$(STEP) tsan-build cmake --build $(BUILD)/tsan -j $(JOBS)

test: setup
	@echo "test: building the Windows product and the two native test builds (logs: $(BUILD)/logs/)"
	@$(MAKE) dist packages native CALLER_TMPDIR='$(CALLER_TMPDIR)'
	@JOBS=$(JOBS) tools/build/test-stages.sh $(TEST_STAGES)

demo: dist
	@tools/demo/demo.sh

bench: dist
	@tools/bench/bench.sh

soak: dist
	@$(STEP) tsan-configure $(CMAKE_NATIVE) -B $(BUILD)/tsan -DSANITIZE=thread
	@$(STEP) tsan-build-stress cmake --build $(BUILD)/tsan -j $(JOBS) --target sdr_stress_test
	@tools/soak/soak.sh $(BUILD)/tsan

# The stages, then the joined table; it fails when any stage or any case disagrees.
contract: setup
	@$(MAKE) dist native CALLER_TMPDIR='$(CALLER_TMPDIR)'
	@JOBS=$(JOBS) TITLE='make contract' tools/build/test-stages.sh $(CONTRACT_STAGES); status=$$?; \
		$(BUILD)/asan/tests/contract/contract --wine $(BUILD)/asan/wine/contract-wine.txt \
		--table $(BUILD)/logs/contract-table.md || status=1; \
		exit $$status

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) dist
