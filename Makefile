# The two commands of a newcomer: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

.PHONY: all deps build run test test-sanitize test-tsan bench screenshot format tidy clean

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

# The tests of threaded code (label threads) under ThreadSanitizer.
test-tsan: deps
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISK_SANITIZE_THREAD=ON \
	    -DBRISK_BUILD_GUI=OFF -DBRISK_BUILD_BENCH=OFF >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS)
	TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) -L threads \
	    -E LinesOfSixteenMebibytes

bench: build
	./bench/run.sh $(BUILD)

screenshot: build
	./scripts/screenshot.sh $(BUILD) docs/screenshot.png

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

tidy: build
	git ls-files 'src/*.cpp' 'app/*.cpp' 'cli/*.cpp' | xargs clang-tidy -p $(BUILD) --quiet

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# The big hostile inputs of the reliability tests (a single line of 200 MB,
# 100 million one-byte lines): minutes and several GB. BRISK_SLOW_DIR picks
# the folder for their files (default: the system's temporary folder).
.PHONY: test-slow
test-slow: build
	BRISK_SLOW_TESTS=1 ctest --test-dir $(BUILD) --output-on-failure -L slow
