# The two commands of a newcomer: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps build run test test-sanitize bench bench-spill screenshot format tidy clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/app/brisk-duplicate-remover

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The engine and command-line tests again, under AddressSanitizer and UBSan.
test-sanitize: deps
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBRISK_SANITIZE=ON \
	    -DBRISK_BUILD_GUI=OFF -DBRISK_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L core

# Races against the peer tools (bench/README.md): in memory, and over a memory limit.
bench: build
	./bench/run.sh $(BUILD)

bench-spill: build
	./bench/spill.sh $(BUILD)

screenshot: build
	./scripts/screenshot.sh $(BUILD) docs/screenshot.png

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: build
	git ls-files 'src/*.cpp' 'app/*.cpp' 'cli/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

# The big hostile inputs of the reliability tests (a single line of 200 MB,
# 100 million one-byte lines): minutes and several GB. BRISK_SLOW_DIR picks
# the folder for their files (default: the system's temporary folder).
.PHONY: test-slow
test-slow: build
	BRISK_SLOW_TESTS=1 ctest --test-dir $(BUILD) --output-on-failure -L slow
