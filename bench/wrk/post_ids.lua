-- A create as post.lua's, with a header id of its own per request (thread
-- and counter), so that creates do not wait for each other's per-id lock
-- of the change log.
dofile(os.getenv("PM_BENCH_WRK_DIR") .. "/report.lua")
local counter = 0
local threads_made = 0
function setup(thread)
  threads_made = threads_made + 1
  thread:set("tag", tostring(threads_made))
end
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
local head = '{"header":{"id":"bench-'
local tail = '","creation_date_time":"2018-05-01T10:00:00.123+02:00",' ..
  '"schema_id":{"namespace":"omh","name":"heart-rate","version":{"major":1,"minor":2}},' ..
  '"acquisition_provenance":{"source_name":"wristband","source_creation_date_time":"2018-05-01T09:59:58+02:00","modality":"sensed"},' ..
  '"user_id":"test_id","additional_properties":{"sequence_id":42,"delete":0}},' ..
  '"body":{"heart_rate":{"value":72,"unit":"beats/min"},"effective_time_frame":{"date_time":"2018-05-01T10:00:00+02:00"},' ..
  '"temporal_relationship_to_physical_activity":"at rest","tags":["a","b",1.5,true,null]}}'
request = function()
  counter = counter + 1
  return wrk.format(nil, nil, nil, head .. tag .. "-" .. counter .. tail)
end
