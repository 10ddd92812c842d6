# The two commands of the README: `make run` and `make test`. Both install what is missing first.
# CMAKE_ARGS is handed to every configure (for example a compiler launcher or another build type).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

# The sanitizer build: AddressSanitizer and UndefinedBehaviorSanitizer, every finding fatal.
SANITIZE_BUILD ?= build-sanitize
# No vptr check: JavaScriptCore is built without type information, so every shared_ptr it releases
# through our inlined code fails that check, and the check misfires when no descriptor is free.
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all -fno-omit-frame-pointer
SANITIZE_ENV = UBSAN_OPTIONS=print_stacktrace=1 LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan-suppressions.txt

.PHONY: deps configure build test test-whole run bench clean build-cost test-cost sanitize

deps:
	bash scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	@if [ -x scripts/test-frontend.sh ]; then bash scripts/test-frontend.sh $(BUILD); fi

# Every test binary as one process: repeated three times, then shuffled (scripts/test-whole).
test-whole: build
	python3 scripts/test-whole $(BUILD) --jobs $(JOBS)

run: build
	bash scripts/run.sh $(BUILD)

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benches
	bash bench/run.sh $(BUILD)

# A fresh build from nothing in build-cost/: its CPU time in total and its 20 costliest translation units;
# then the slowest test binaries of the last `make test` in $(BUILD).
build-cost: deps
	python3 scripts/build-cost --jobs $(JOBS) build-cost $(CMAKE_ARGS)
	python3 scripts/build-cost --tests $(BUILD)

# The slowest test binaries of the last CTest run in $(BUILD), without a build.
test-cost:
	python3 scripts/build-cost --tests $(BUILD)

# The sanitizer build has the default build's type, its libraries at -Og as there, and a warning does not
# fail it: g++'s flow-based warnings see the instrumented code, and one that only it shows must not stop
# the run that looks for the faults themselves.
sanitize: deps
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Check -DTOLVANE_WARNINGS_AS_ERRORS=OFF \
	  "-DCMAKE_C_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_CXX_FLAGS=$(SANITIZE_FLAGS)" \
	  "-DCMAKE_EXE_LINKER_FLAGS=$(SANITIZE_FLAGS)" "-DCMAKE_SHARED_LINKER_FLAGS=$(SANITIZE_FLAGS)" $(CMAKE_ARGS)
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	$(SANITIZE_ENV) ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-cost
