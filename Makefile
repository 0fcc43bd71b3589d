# The two commands of the README. Each sets the machine up, configures and builds.
PRESET ?= default

.PHONY: test demo deps build bench clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	scripts/run-all-tests $(PRESET)

demo: build
	scripts/demo $(PRESET)

# The benchmarks stay out of the default build; this builds them.
bench: build
	cmake --build --preset $(PRESET) --target benches

clean:
	rm -rf build
