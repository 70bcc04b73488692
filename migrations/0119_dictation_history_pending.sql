-- A dictation's row is written before its transcription, with its recording, so that a quit or a
-- kill while the engine runs leaves a row the next start shows failed and the user can retry.
alter table dictation_history drop constraint if exists dictation_history_status_check;
alter table dictation_history
    add constraint dictation_history_status_check check (status in ('ok', 'failed', 'pending'));

