# The two commands of the README: `make run` and `make test`. Both set the machine up first.
# `make bench` runs the benchmarks by hand (never part of the tests).
.PHONY: run test bench setup build

setup:
	@scripts/setup.sh

build: setup
	@scripts/build.sh

test: build
	@scripts/test.sh

run: build
	@scripts/run.sh

bench: setup
	@scripts/bench.sh
