-- A create: POST of a typical data point (the shape pm-direct-tool inserts).
dofile(os.getenv("PM_BENCH_WRK_DIR") .. "/report.lua")
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"header":{"id":"bench-post","creation_date_time":"2018-05-01T10:00:00.123+02:00",' ..
  '"schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},' ..
  '"acquisition_provenance":{"source_name":"wristband","source_creation_date_time":"2018-05-01T09:59:58+02:00","modality":"sensed"},' ..
  '"user_id":"test_id","additional_properties":{"sequence_id":42,"delete":0}},' ..
  '"body":{"heart_rate":{"value":72,"unit":"beats/min"},"effective_time_frame":{"date_time":"2018-05-01T10:00:00+02:00"},' ..
  '"temporal_relationship_to_physical_activity":"at rest","tags":["a","b",1.5,true,null]}}'
