from ovra_analyze.cli import run

run()
