-- wrk script: every request is a POST of one file's bytes with the given content type.
--
--   WRK_BODY_FILE=body.json WRK_CONTENT_TYPE=application/json wrk -s bench/post_body.lua URL
--
-- Set at load time rather than in a request() function, so that wrk formats the request once
-- and sends the same bytes every time without calling into Lua per request.

local file = assert(io.open(assert(os.getenv("WRK_BODY_FILE"), "WRK_BODY_FILE is not set"), "rb"))
wrk.method = "POST"
wrk.body = file:read("*a")
file:close()
wrk.headers["Content-Type"] = assert(os.getenv("WRK_CONTENT_TYPE"), "WRK_CONTENT_TYPE is not set")
