-- The reason Google refused the last push of an event (an attendee it does not take as an address,
-- say), null once a push goes through. The event stays dirty, so an edit that mends it is pushed,
-- while the rest of the account's sync goes on.
alter table events add column if not exists sync_error text;
