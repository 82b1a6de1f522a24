# make setup   install what this Debian machine lacks (does nothing when all is there)
# make dist    build the Windows product into dist/
# make test    every test: unit tests under ASan+UBSan and under TSan, then the Wine tests
# make demo    the whole life of the service on Wine
# make bench   timing figures on Wine, next to a trivial reference service
# make soak    100 start/stop cycles on Wine and the randomised stop test under TSan
# make contract  the contract suite on the simulator and on Wine, in one table
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD := build
CMAKE_NATIVE = cmake -S . -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Debug -DDIST_DIR=$(CURDIR)/dist \
	-DWIN_TOOLS_DIR=$(CURDIR)/$(BUILD)/win/tools
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: setup dist native test test-unit test-pe test-wine demo bench soak contract format clean

setup:
	@tools/setup.sh

dist: setup
	@cmake -S . -B $(BUILD)/win -G "Unix Makefiles" -DCMAKE_BUILD_TYPE=Release \
		-DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-i686.cmake >/dev/null
	@cmake --build $(BUILD)/win -j $(JOBS)
	@mkdir -p dist
	@cp $(BUILD)/win/TovrinContentManager.exe $(BUILD)/win/kverror/KVERROR.dll dist/
	@echo "dist: $$(ls dist | tr '\n' ' ')"

native: setup
	@$(CMAKE_NATIVE) -B $(BUILD)/asan -DSANITIZE=address >/dev/null
	@$(CMAKE_NATIVE) -B $(BUILD)/tsan -DSANITIZE=thread >/dev/null
	@cmake --build $(BUILD)/asan -j $(JOBS)
	@cmake --build $(BUILD)/tsan -j $(JOBS)

test: setup
	@$(MAKE) --no-print-directory dist native
	@echo "== unit and PE tests under ASan+UBSan"
	@cd $(BUILD)/asan && $(CTEST) -LE wine
	@echo "== unit tests under TSan"
	@cd $(BUILD)/tsan && $(CTEST) -L unit
	@echo "== end-to-end tests on Wine"
	@cd $(BUILD)/asan && $(CTEST) -L wine

demo: dist
	@tools/demo.sh

bench: dist
	@tools/bench.sh

soak: dist
	@$(CMAKE_NATIVE) -B $(BUILD)/tsan -DSANITIZE=thread >/dev/null
	@cmake --build $(BUILD)/tsan -j $(JOBS) --target sdr_stress_test
	@tools/soak.sh $(BUILD)/tsan

# The suite's simulated half under both sanitizers, its Wine half through the end-to-end
# harness (which keeps its results in $(BUILD)/asan/contract-wine.txt), then the joined table.
contract: setup
	@$(MAKE) --no-print-directory dist native
	@echo "== the contract suite on the simulator (ASan+UBSan, TSan) and on Wine"
	@cd $(BUILD)/asan && $(CTEST) -R '^(contract_simulated|ContractOnWine\.)'
	@cd $(BUILD)/tsan && $(CTEST) -R '^contract_simulated$$'
	@$(BUILD)/asan/tests/contract/contract --wine $(BUILD)/asan/contract-wine.txt

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) dist
