-- The first form could not record "never chose a mode", so every stored 'ask' counts as no choice
-- and new sessions fall through to the next default.
alter table project_agent_cache alter column default_mode drop not null;
alter table project_agent_cache alter column default_mode drop default;

update project_agent_cache set default_mode = null where default_mode = 'ask';
