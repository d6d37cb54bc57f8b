# VOK: `make demo` replays a capture through the driver and two plugins;
# `make test` runs the whole suite. Both install what is missing first.
BUILD_DIR ?= build
SANITIZE_DIR ?= build-sanitize
RELEASE_DIR ?= build-release
JOBS ?= $(shell nproc)
CMAKE_ARGS = -G Ninja -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/toolchain-i386.cmake

.PHONY: all deps configure build demo test test-release test-sanitize stress fuzz bench clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD_DIR)/build.ninja: | deps
	cmake -S . -B $(BUILD_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo

configure: deps $(BUILD_DIR)/build.ninja

build: configure
	cmake --build $(BUILD_DIR) -j $(JOBS)

# The main job: vokhost loads VOK with the pass-through and port-filter
# plugins (tools/demo/demo.reg blocks port 53), replays a capture of web, DNS
# and ICMP traffic (tools/demo/demo.pcap) as received and then as sent, and
# prints the effective order, the trace of the first packets and the
# summary; what reached the protocol and the wire is written to
# $(BUILD_DIR)/demo/up.pcap and wire.pcap (read them with tcpdump -r).
demo: build
	tools/demo/demo.sh $(BUILD_DIR)

# --timeout: the limit of any test that has none of its own.
test: build
	ctest --test-dir $(BUILD_DIR) -j $(JOBS) --output-on-failure --timeout 300

# The suite built Release, in the benchmarks' build directory with its tests
# on: the reports Release keeps, through the plain forms Release uses where
# checked builds use locked instructions, which the test build never
# compiles. Tests of checked-only assertions skip themselves.
test-release: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
	cmake --build $(RELEASE_DIR) -j $(JOBS)
	ctest --test-dir $(RELEASE_DIR) -j $(JOBS) --output-on-failure --timeout 300

# The lifecycle stress scene at length: STRESS_RUNS seeds of STRESS_CYCLES
# cycles each (unbind, rebind, sleep and wake under traffic, plugins coming
# and going). A failure prints its seed; VOK_SEED=N replays it.
STRESS_CYCLES ?= 5000
STRESS_RUNS ?= 4
stress: build
	@for run in $$(seq 1 $(STRESS_RUNS)); do \
	  VOK_STRESS_CYCLES=$(STRESS_CYCLES) $(BUILD_DIR)/tests/integration_tests \
	    --gtest_filter='LifecycleStress.*' --gtest_brief=1 || exit 1; \
	done

# The same suite built with clang -m32, AddressSanitizer and UBSan.
test-sanitize: deps
	CC=clang CXX=clang++ cmake -S . -B $(SANITIZE_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Sanitize -DVOK_BUILD_BENCH=OFF
	cmake --build $(SANITIZE_DIR) -j $(JOBS)
	ctest --test-dir $(SANITIZE_DIR) -j $(JOBS) --output-on-failure --timeout 300

# Each libFuzzer target for FUZZ_SECONDS (clang -m32, AddressSanitizer and
# UBSan), from its seed corpus in fuzz/corpus. The scene fuzzers check what
# the driver leaves through the verifier; the leak scan after each of their
# inputs (threads and registrations the platform keeps) would cost most of
# their time.
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 30
FUZZ_TARGETS = registry_file binding_config driver_registry classify requests plugin_register services replay frame_summary
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Sanitize -DVOK_BUILD_FUZZ=ON -DVOK_BUILD_BENCH=OFF -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t"; mkdir -p $(FUZZ_DIR)/corpus/$$t; \
	  extra=; case $$t in requests|plugin_register|services) extra=-detect_leaks=0;; replay) extra='-detect_leaks=0 -close_fd_mask=1';; esac; \
	  $(FUZZ_DIR)/fuzz/fuzz_$$t $(FUZZ_DIR)/corpus/$$t fuzz/corpus/$$t -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 $$extra || exit 1; \
	done

# The benchmarks, built Release in a build directory of their own (the test
# build keeps the checked build's asserts).
bench: deps
	cmake -S . -B $(RELEASE_DIR) $(CMAKE_ARGS) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target benchmarks
	@for b in $(RELEASE_DIR)/bench/bench_*; do echo "== $$b"; $$b; done
	@echo "== bench/replay_vs_tcpdump.sh"; bench/replay_vs_tcpdump.sh $(RELEASE_DIR)

clean:
	rm -rf $(BUILD_DIR) $(SANITIZE_DIR) $(FUZZ_DIR) $(RELEASE_DIR)
