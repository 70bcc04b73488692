-- Acceptances from before the fingerprint keep a null hash, which covers no grant set.
alter table team_trust add column if not exists grants_hash text;
