-- wrk script for cache misses: every request asks for a path nobody asked for before, so both
-- proxies must go to the origin and store a new entry each time. The URL given to wrk is the
-- prefix (for example http://127.0.0.1:P/miss/1k/); the origin maps every path under it to one
-- file. A run tag (first script argument) keeps paths of separate runs apart, and each wrk
-- thread gets its own number so no two threads share a path.
local threads = 0

function setup(thread)
    threads = threads + 1
    thread:set("tid", threads)
end

local base

function init(args)
    local tag = args[1] or "0"
    local prefix = wrk.path
    if prefix:sub(-1) ~= "/" then
        prefix = prefix .. "/"
    end
    base = prefix .. tag .. "-" .. tostring(tid) .. "-"
end

local counter = 0

function request()
    counter = counter + 1
    return wrk.format("GET", base .. counter)
end
