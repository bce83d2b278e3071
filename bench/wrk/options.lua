-- A CORS preflight: OPTIONS with an Origin, to the URL given on the command line.
dofile(os.getenv("PM_BENCH_WRK_DIR") .. "/report.lua")
wrk.method = "OPTIONS"
wrk.headers["Origin"] = "http://bench.example"
wrk.headers["Access-Control-Request-Method"] = "POST"
