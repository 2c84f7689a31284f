# The two commands of a newcomer: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc)

# Quiet by default: no make directory chatter, no per-file build lines (the
# compiler's warnings and errors still show), one line per test group from
# ctest and the output of any test that fails. V=1 shows everything.
SHELL       := /bin/bash
.SHELLFLAGS := -o pipefail -c
ifeq ($(V),1)
CMAKE_QUIET :=
BUILD_QUIET := cat
CTEST_QUIET := cat
else
MAKEFLAGS   += --no-print-directory
CMAKE_QUIET := -DCMAKE_RULE_MESSAGES=OFF
BUILD_QUIET := grep --line-buffered -vE '^\[ *[0-9]+%\] Built target ' || true
CTEST_QUIET := grep --line-buffered -vE '^ +Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +\#[0-9]+: .* Passed +[0-9.]+ sec$$|^Test project |^Internal ctest changing|^$$' || true
endif

.PHONY: all deps build run test test-sanitize test-tsan bench bench-spill bench-sets bench-big bench-compressed bench-window screenshot format tidy clean

all: build

deps:
	@./scripts/install-deps.sh

build: deps
	@echo "Building in $(BUILD)/ ..."
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_QUIET) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) | { $(BUILD_QUIET); }

run: build
	@./$(BUILD)/app/brisk-duplicate-remover

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) | { $(CTEST_QUIET); }

# The engine and command-line tests again, under AddressSanitizer and UBSan
# (the fuzz targets, which are built with both already, run in `test` only).
# -O1 halves the tests' time against -O0 and keeps the reports' lines exact;
# GCC's -Wmaybe-uninitialized then misfires inside libstdc++'s <regex> under
# the sanitizers (the release build keeps the warning).
test-sanitize: deps
	@echo "Building in $(ASAN_BUILD)/ (sanitizers) ..."
	@cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1 -Wno-maybe-uninitialized" -DBRISK_SANITIZE=ON \
	    -DBRISK_BUILD_GUI=OFF -DBRISK_BUILD_BENCH=OFF $(CMAKE_QUIET) >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS) | { $(BUILD_QUIET); }
	@ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L core | { $(CTEST_QUIET); }

# The tests of threaded code (label threads) under ThreadSanitizer; the long
# lines are left to the other runs, which check them without the slowdown.
test-tsan: deps
	@echo "Building in $(TSAN_BUILD)/ (thread sanitizer) ..."
	@cmake -S . -B $(TSAN_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRISK_SANITIZE_THREAD=ON \
	    -DBRISK_BUILD_GUI=OFF -DBRISK_BUILD_BENCH=OFF $(CMAKE_QUIET) >/dev/null
	@cmake --build $(TSAN_BUILD) -j $(JOBS) | { $(BUILD_QUIET); }
	@TSAN_OPTIONS=halt_on_error=1 ctest --test-dir $(TSAN_BUILD) --output-on-failure -j $(JOBS) \
	    -L threads -E LinesOfSixteenMebibytes | { $(CTEST_QUIET); }

# Races against the peer tools (bench/README.md): in memory, and over a memory limit.
bench: build
	./bench/run.sh $(BUILD)

bench-spill: build
	./bench/spill.sh $(BUILD)

# The window's run (--window) on every core against one thread (bench/window.sh).
bench-window: build
	./bench/window.sh $(BUILD)

# The set operations, removed occurrences and counts against rling, mawk and uniq -c.
bench-sets: build
	./bench/sets.sh $(BUILD)

# The 100M- and billion-line lists against wc -l and the peers; the 100M-line
# list compressed (gzip -1, zstd -1), read directly and through a pipe.
bench-big: build
	./bench/big.sh $(BUILD)

bench-compressed: build
	./bench/compressed.sh $(BUILD)

# The window after a run, as docs/ shows it: plain, at a device pixel ratio
# of 2, and in a dark desktop theme (GNOME's Adwaita-Dark, adwaita-qt6).
screenshot: build
	./scripts/screenshot.sh $(BUILD) docs/screenshot.png
	./scripts/screenshot.sh $(BUILD) docs/screenshot-scale2.png 2
	./scripts/screenshot.sh $(BUILD) docs/screenshot-dark.png 1 Adwaita-Dark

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
