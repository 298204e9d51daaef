-- wrk script: bench/post_body.lua at a steady pace, each connection waiting WRK_DELAY_MS
-- milliseconds before each request, so that the load is a fraction of the peak rather than
-- all the server can take.
--
--   WRK_BODY_FILE=body.json WRK_CONTENT_TYPE=application/json WRK_DELAY_MS=5 \
--     wrk -s bench/paced_post.lua URL

dofile("bench/post_body.lua")

local pause = assert(tonumber(os.getenv("WRK_DELAY_MS")), "WRK_DELAY_MS is not a number")

function delay()
  return pause
end
