-- A plain GET of the URL given on the command line.
dofile(os.getenv("PM_BENCH_WRK_DIR") .. "/report.lua")
