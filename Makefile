# What a newcomer needs: `make run` and `make test`.
BUILD      ?= build
ASAN_BUILD ?= build-asan
ARGS       ?=
# Port 21 needs root; a newcomer's run uses 2121 otherwise.
RUN_PORT   ?= $(shell [ "$$(id -u)" -eq 0 ] && echo 21 || echo 2121)
JOBS       ?= $(shell nproc)
# make fuzz: seconds per target, targets at a time (clang's libFuzzer, its own build folder).
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS    ?= 1
# make install: where, and a staging root for packaging (DESTDIR=/tmp/stage).
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: deps build build-asan run test install bench bench-peers bench-tls fuzz soak clean

deps:
	@scripts/install-deps

build: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

build-asan: deps
	@cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQF_SANITIZE=ON >/dev/null
	@cmake --build $(ASAN_BUILD) -j $(JOBS)

run: build
	./$(BUILD)/qfftpserver -seed-example -p:$(RUN_PORT) $(ARGS)

test: build build-asan
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS (make test replays their corpora only).
fuzz:
	@scripts/install-deps fuzz
	@CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQF_FUZZ=ON >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	FUZZ_SECONDS=$(FUZZ_SECONDS) FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run-fuzz $(FUZZ_BUILD)

# A few minutes of mixed client sessions against the sanitized program while it reloads and
# takes control switches; then descriptors, memory, files, counters and a clean stop
# (QF_SOAK_SECONDS, QF_SOAK_SESSIONS, QF_SOAK_SEED). Not part of make test.
soak: build-asan
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  /usr/bin/python3 tests/soak/soak.py $(ASAN_BUILD)/qfftpserver

# Programs into $(PREFIX)/bin, the unit template into $(PREFIX)/share/qfftpserver and the
# systemd folder, examples into $(PREFIX)/share/doc/qfftpserver/examples, the fail2ban filter
# into /etc/fail2ban/filter.d; all below $(DESTDIR) when given.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

bench: build
	bench/run-bench $(BUILD)

# The established servers and this one in one run (needs ../shared/bench; installs the peers).
bench-peers: build
	bench/side-by-side $(BUILD) --reps 2

# An encrypted 1 GiB download from this server and the peers (after bench-peers installed them).
bench-tls: build
	bench/tls-side-by-side $(BUILD)

# The console's pages as pictures in docs/, taken by the browser tests.
screenshots: build
	QF_SERVER_BIN=$(BUILD)/qfftpserver QF_SETTINGS_WRITER_BIN=$(BUILD)/tests/qf_settings_writer \
	  QF_SCREENSHOTS_DIR=$(CURDIR)/docs /usr/bin/python3 -m pytest -q tests/e2e/test_console_pages.py

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
