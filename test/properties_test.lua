-- Round trips on well-formed texts (test/properties.lua): what modify and
-- moddk write reads back as the updated map, in canonical form, with the
-- table of changes holding only what matched no record; canonical lists come
-- back field by field. Each property runs on many generated inputs.

local strh = require "strh"
local G = require "test.gen"
local P = require "test.properties"

local SEEDS = 300

for _, name in ipairs(P.NAMES) do
  describe(name .. " round trip", function()
    it("holds on " .. SEEDS .. " generated inputs", function()
      for seed = 1, SEEDS do
        local diff = P[name](strh, G.new(seed))
        assert(diff == nil, ("seed %d: %s"):format(seed, tostring(diff)))
      end
    end)
  end)
end
