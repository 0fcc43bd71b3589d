# The two commands of the README. Each sets the machine up, configures and builds.
PRESET ?= default

.PHONY: test demo deps build clean

deps:
	scripts/install-deps

build: deps
	cmake --preset $(PRESET)
	cmake --build --preset $(PRESET)

test: build
	scripts/run-all-tests $(PRESET)

demo: build
	scripts/demo $(PRESET)

clean:
	rm -rf build
