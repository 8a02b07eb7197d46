# The two commands of the README: `make play` and `make test`.
# Each installs what is missing, configures and builds when needed, then runs.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
JOBS       ?= $(shell nproc 2>/dev/null || echo 2)
CTEST_ARGS ?=

.PHONY: all deps build play play-java test test-asan test-tsan bench clean

all: build

deps:
	@./scripts/install-deps.sh

# configure(dir, extra cmake arguments)
define configure
	@[ -f $(1)/CMakeCache.txt ] || cmake -S . -B $(1) $(2) >/dev/null
	@cmake --build $(1) -j $(JOBS) -- --no-print-directory
endef

build: deps
	$(call configure,$(BUILD),)

play: build
	@./$(BUILD)/bin/qvplay $(FILE)

# The Java example: plays FILE (default: the build's sample clip) through QvMediaPlayer.
play-java: build
	@java -Djava.library.path=$(BUILD)/lib -cp $(BUILD)/java/classes:$(BUILD)/java/example \
	  QvPlay $(or $(FILE),$(BUILD)/fixtures/sample_20s.mp4)

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# intercept_tls_get_addr=0: this runtime (GCC 12) can take a dynamic TLS block
# of a current glibc for one of an old layout and crash the leak checker's
# tracer after the test has passed.
test-asan: deps
	$(call configure,$(ASAN_BUILD),-DQV_SANITIZE=address -DCMAKE_BUILD_TYPE=Debug)
	@cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) -L native $(CTEST_ARGS)

test-tsan: deps
	$(call configure,$(TSAN_BUILD),-DQV_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug)
	@cd $(TSAN_BUILD) && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp \
	  ctest --output-on-failure -j $(JOBS) -L native $(CTEST_ARGS)

bench: build
	@for b in $(BUILD)/bench/*Bench; do [ -x "$$b" ] && "$$b"; done

clean:
	rm -rf build build-asan build-tsan
