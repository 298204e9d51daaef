-- The nginx + Lua reference of bench/pipeline.sh: the gateway's job on its three scoring routes
-- as a team would write it in an afternoon with ngx_lua and lua-cjson. It reads the caller's
-- message, asks DM and/or TARN through internal locations that proxy to keep-alive upstreams
-- (both at once when the type asks both), merges the verdicts and answers in the caller's
-- protocol. It does what the answer needs and no more: no metrics, no logs, no Kafka; DM gets
-- the caller's body as it came (the gateway writes the message anew) and so does TARN on the
-- TARN XML route.
--
--   init_by_lua_block { require("nginx_scoring").configure({ TYPE = "dm" | "dm_tarn" | "tarn" }) }
--   location = /api/v3/message { content_by_lua_block { require("nginx_scoring").v3_message() } }
--   location = / { content_by_lua_block { require("nginx_scoring").tarn_message() } }
--   location = /dm { internal; proxy_pass http://dm; }      (and /tarn likewise)

local cjson = require("cjson.safe")

local M = {}

-- Message type to route, given by configure().
local routes = {}

-- The verdict mappings of the gateway's customization in the benchmark.
local VERDICT_TO_STATUS = { OK = 0, HOLD = 2, BLOCK = 5 }
local STATUS_TO_VERDICT = { [0] = "OK", [2] = "HOLD", [5] = "BLOCK" }
local SEVERITY = { OK = 0, HOLD = 1, BLOCK = 2 }
local V3_FIELDS = {
  messageTypeId = "string",
  orgId = "number",
  messageId = "string",
  unixTimestampMs = "number",
  timezoneId = "string",
}
local XML_ESCAPES = {
  ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ["'"] = "&apos;", ['"'] = "&quot;",
}

function M.configure(type_routes)
  routes = type_routes
end

local function xml_escape(text)
  return (text:gsub("[&<>'\"]", XML_ESCAPES))
end

-- The body is in memory as long as client_body_buffer_size is not below client_max_body_size.
local function request_body()
  ngx.req.read_body()
  return ngx.req.get_body_data()
end

local function read_v3_message(body)
  local message = cjson.decode(body)
  if type(message) ~= "table" then
    return nil
  end
  for name, kind in pairs(V3_FIELDS) do
    if type(message[name]) ~= kind then
      return nil
    end
  end
  return message
end

-- The TARN document for a v3 message: its ids as attributes, each payload member as an element
-- (strings as they are, null empty, anything else as JSON).
local function tarn_document(message)
  local parts = {
    '<TARN MessageTypeId="', xml_escape(message.messageTypeId),
    '" MessageId="', xml_escape(message.messageId), '">',
  }
  for name, value in pairs(type(message.payload) == "table" and message.payload or {}) do
    local text = value
    if value == cjson.null then
      text = ""
    elseif type(value) ~= "string" then
      text = cjson.encode(value)
    end
    parts[#parts + 1] = "<" .. name .. ">" .. xml_escape(text) .. "</" .. name .. ">"
  end
  parts[#parts + 1] = "</TARN>"
  return table.concat(parts)
end

local function succeeded(res)
  return res.status >= 200 and res.status < 300 and not res.truncated
end

-- What a failed single back end makes the caller get: its status when it answered one.
local function error_status(res)
  return succeeded(res) and 500 or res.status
end

-- Both back ends' answers are read into one shape: verdict (DM) or status (TARN), score (DM),
-- hold_seconds, reasons and extra_codes.
local function read_dm_answer(res)
  if not succeeded(res) then
    return nil
  end
  local answer = cjson.decode(res.body)
  if type(answer) ~= "table" or not SEVERITY[answer.verdict] or type(answer.score) ~= "number" then
    return nil
  end
  return {
    verdict = answer.verdict,
    score = answer.score,
    hold_seconds = answer.holdSeconds ~= cjson.null and answer.holdSeconds or nil,
    reasons = answer.verdictReasons or {},
    extra_codes = answer.extraCodes or {},
  }
end

local function element(doc, name)
  return doc:match("<" .. name .. ">([^<]*)</" .. name .. ">")
end

local function read_tarn_answer(res)
  if not succeeded(res) or not res.body:find("</TARN>", 1, true) then
    return nil
  end
  local doc = res.body
  local answer = { status = tonumber(element(doc, "INTERCEPT")) or 0, reasons = {} }
  local minutes = tonumber(element(doc, "HOLD_PERIOD"))
  answer.hold_seconds = minutes and minutes * 60
  local text, code = element(doc, "CASE_SCORE_VALUE"), tonumber(element(doc, "CASE_SCORE"))
  if text == "" then
    text = nil
  end
  if text or code then
    answer.reasons[1] = { reason = text, code = code }
  end
  answer.extra_codes = {}
  for extra in (element(doc, "EXTRA_CODES") or ""):gmatch("%d+") do
    answer.extra_codes[#answer.extra_codes + 1] = tonumber(extra)
  end
  return answer
end

local function add_unique(list, seen, key, value)
  if not seen[key] then
    seen[key] = true
    list[#list + 1] = value
  end
end

-- One result from whichever sides answered (nil: not asked or failed): the stricter verdict
-- wins, DM on equal verdicts; the longer hold; the union of reasons and extra codes.
local function merge(dm, tarn)
  local result = { reasons = {}, extra_codes = {} }
  local seen_reasons, seen_codes = {}, {}
  local tarn_verdict = tarn and STATUS_TO_VERDICT[tarn.status]
  if dm and (not tarn_verdict or SEVERITY[dm.verdict] >= SEVERITY[tarn_verdict]) then
    result.verdict, result.score = dm.verdict, dm.score
    result.intercept = VERDICT_TO_STATUS[dm.verdict]
  elseif tarn_verdict then
    result.verdict, result.score, result.intercept = tarn_verdict, tarn.status, tarn.status
  end
  for _, side in ipairs({ dm or {}, tarn or {} }) do
    if side.hold_seconds then
      result.hold_seconds = math.max(result.hold_seconds or 0, side.hold_seconds)
    end
    for _, reason in ipairs(side.reasons or {}) do
      local key = tostring(reason.reason) .. "\0" .. tostring(reason.code)
      add_unique(result.reasons, seen_reasons, key, reason)
    end
    for _, code in ipairs(side.extra_codes or {}) do
      add_unique(result.extra_codes, seen_codes, code, code)
    end
  end
  return result
end

local function send_v3_answer(message_id, result)
  ngx.header.content_type = "text/json"
  ngx.print(cjson.encode({
    messageId = message_id,
    verdict = result.verdict or "OK",
    unixTimestampMs = math.floor(ngx.now() * 1000),
    score = result.score or 0,
    holdSeconds = result.hold_seconds,
    extraCodes = result.extra_codes[1] and result.extra_codes or nil,
    verdictReasons = result.reasons[1] and result.reasons or nil,
  }))
end

local function joined_sorted(list)
  table.sort(list)
  return table.concat(list, "|")
end

local function send_tarn_answer(message_id, result, debug_intercept)
  local texts, codes = {}, {}
  for _, reason in ipairs(result.reasons) do
    texts[#texts + 1] = reason.reason
    codes[#codes + 1] = reason.code
  end
  local parts = {
    '<TARN Version="1" Message="ModelResponse" MessageId="', message_id, '" ErrorCode="0">',
    "<Intercept>", result.intercept or 0, "</Intercept>",
    "<DebugIntercept>", debug_intercept, "</DebugIntercept>",
  }
  local function add(name, text)
    if text ~= "" then
      parts[#parts + 1] = "<" .. name .. ">" .. text .. "</" .. name .. ">"
    end
  end
  add("HOLD_PERIOD", result.hold_seconds and tostring(math.ceil(result.hold_seconds / 60)) or "")
  add("CASE_SCORE_VALUE", joined_sorted(texts))
  add("Case_Score", joined_sorted(codes))
  add("EXTRA_CODES", joined_sorted(result.extra_codes))
  parts[#parts + 1] = "</TARN>"
  ngx.header.content_type = "text/xml"
  ngx.print(table.concat(parts))
end

-- POST /api/v3/message: DM only, or DM and TARN at once.
function M.v3_message()
  local body = request_body()
  local message = body and read_v3_message(body)
  local route = message and routes[message.messageTypeId]
  if route ~= "dm" and route ~= "dm_tarn" then
    return ngx.exit(500)
  end
  local dm_request = { "/dm", { method = ngx.HTTP_POST, body = body } }
  if route == "dm" then
    local res = ngx.location.capture(dm_request[1], dm_request[2])
    local dm = read_dm_answer(res)
    if not dm then
      return ngx.exit(error_status(res))
    end
    return send_v3_answer(message.messageId, merge(dm, nil))
  end
  local dm_res, tarn_res = ngx.location.capture_multi({
    dm_request,
    { "/tarn", { method = ngx.HTTP_POST, body = tarn_document(message) } },
  })
  send_v3_answer(message.messageId, merge(read_dm_answer(dm_res), read_tarn_answer(tarn_res)))
end

-- POST /: a TARN document scored by TARN only; the document goes to TARN as it came.
function M.tarn_message()
  local body = request_body()
  local root = body and body:match("^%s*<TARN%s([^>]*)>")
  if not root or not body:find("</TARN>%s*$") then
    return ngx.exit(500)
  end
  local attributes = {}
  for name, value in root:gmatch('([%w_]+)%s*=%s*"([^"]*)"') do
    attributes[name] = value
  end
  if routes[attributes.MessageTypeId] ~= "tarn" or not attributes.MessageId then
    return ngx.exit(500)
  end
  local res = ngx.location.capture("/tarn", { method = ngx.HTTP_POST, body = body })
  local tarn = read_tarn_answer(res)
  if not tarn then
    return ngx.exit(error_status(res))
  end
  send_tarn_answer(attributes.MessageId, merge(nil, tarn), "tarn=" .. tarn.status .. "|dm=-10")
end

return M
