#!/usr/bin/env bash
# The probe's command line: output and exit status for a table of documents.
set -u
probe=$1
failures=0

check() {  # type path input expected-output expected-status
    local out status
    out=$(printf '%s' "$3" | "$probe" decode "$1" --path "$2")
    status=$?
    if [ "$out" != "$4" ] || [ "$status" != "$5" ]; then
        echo "FAIL: $1 --path $2 <<< '$3'"
        echo "  got      ($status): $out"
        echo "  expected ($5): $4"
        failures=$((failures + 1))
    fi
}

check Snowflake bytes '42' 'error: invalid type: integer `42`, expected an unsigned 64-bit integer as a decimal string at line 1 column 2' 1
check Snowflake tree '42' 'error: invalid type: integer `42`, expected an unsigned 64-bit integer as a decimal string' 1
check Snowflake text '"+0042"' '"42"' 0
check Snowflake buffered '"7"' '"7"' 0
check Timestamp bytes '1e3' 'error: invalid type: floating point `1000.0`, expected u64 at line 1 column 3' 1
check Timestamp bytes '17 ' '17' 0
check Permissions bytes '"3"' '"3"' 0
check PlanId buffered '{"pro":{}}' '"pro"' 0
check PlanId bytes '"gold"' 'error: unknown variant `gold`, expected one of `free`, `standard`, `pro`, `community`, `internal` at line 1 column 6' 1
check PlanId tree '[' 'error: EOF while parsing a list at line 1 column 1' 1
check OverwriteTarget bytes '{"id":"1","id":"2","type":"role"}' 'error: duplicate field `id` at line 1 column 14' 1
check OverwriteTarget bytes '{"id":"7","type":"member"}' '{"type":"member","id":"7"}' 0
check OverwriteTarget buffered '[1,"7"]' '{"type":"member","id":"7"}' 0
check ChannelKind tree '"forum"' '"unknown"' 0
check ClientInfo bytes '["linux"]' '{"os":"linux"}' 0
check ClientInfo tree '["linux","1.2","x"]' 'error: invalid length 3, expected fewer elements in array' 1
check Invite bytes '["abc","1",null,null,null,0,null]' 'error: invalid length 7, expected struct Invite with 8 elements at line 1 column 33' 1

# A tag of another JSON type or a misspelt literal, on the streaming paths as on the tree: the
# tag's reader expects a variant identifier, an enumeration's value a string or map.
for path in bytes text; do
    check OverwriteTarget $path '{"type":5,"id":"5"}' 'error: invalid type: integer `5`, expected variant identifier at line 1 column 9' 1
    check GatewayMessage $path '{"op":5}' 'error: invalid type: integer `5`, expected variant identifier at line 1 column 7' 1
    check ChannelKind $path '5' 'error: invalid type: integer `5`, expected string or map at line 1 column 1' 1
done
for path in tree buffered; do
    check OverwriteTarget $path '{"type":5,"id":"5"}' 'error: invalid type: integer `5`, expected variant identifier' 1
    check GatewayMessage $path '{"op":5}' 'error: invalid type: integer `5`, expected variant identifier' 1
    check ChannelKind $path '5' 'error: invalid type: integer `5`, expected string or map' 1
done
check OverwriteTarget text '{"type":tru,"id":"5"}' 'error: expected ident at line 1 column 12' 1
check GatewayMessage text '{"op":null,"d":null}' 'error: invalid type: null, expected variant identifier at line 1 column 10' 1
# A message has eight fields; a server's `fullLength` is no key of it.
check Message bytes '["20","3","2"]' 'error: invalid length 3, expected struct Message with 8 elements at line 1 column 14' 1
check Message tree '["20","3","2"]' 'error: invalid length 3, expected struct Message with 8 elements' 1
check Message text '["20","3","2","hi",null,null,[],[],9]' 'error: trailing characters at line 1 column 36' 1
check Message buffered '["20","3","2","hi",null,null,[],[],9]' 'error: invalid length 9, expected 8 elements in sequence' 1
for path in bytes text tree buffered; do
    check Message $path '{"id":"20","channelId":"3","authorId":"2","content":"hi","fullLength":"x"}' '{"id":"20","channelId":"3","authorId":"2","content":"hi","nonce":null,"editedAt":null,"attachments":[],"mentions":[]}' 0
done
# Held content has no position of its own: the enclosing reader gives its own, a tree none.
check Me bytes '{"id":"7+1","username":"a","serverUrl":"u"}' 'error: invalid value: string "7+1", expected an unsigned 64-bit integer as a decimal string at line 1 column 43' 1
check Event bytes '{"t":"messageCreate","d":{"id":"1","channelId":"2","content":"hi"}}' 'error: missing field `authorId`' 1

check GatewayMessage text '{"op":"dispatch","d":{"seq":1,"event":{"t":"somethingNew"}}}' 'decoded; no wire form: the variant Event::Unknown cannot be encoded' 0
for t in Snowflake Timestamp Permissions PlanId \
         Guild Channel ChannelKind VoiceSettings AudioProfile Role Member \
         PermissionOverwrite OverwriteTarget Invite; do
    if ! "$probe" types | grep -qx "$t"; then
        echo "FAIL: types does not list $t"
        failures=$((failures + 1))
    fi
done
"$probe" decode NoSuchType </dev/null >/dev/null 2>&1
[ $? = 2 ] || { echo "FAIL: unknown type must exit 2"; failures=$((failures + 1)); }

[ "$failures" = 0 ] && echo "wire-probe: all cases pass"
exit $((failures > 0))
