"""Destroys a deployment."""

from velnor.cloud.services.actions.base import CloudActionBase

class TolmetAction(CloudActionBase):
    def action(self, deployment_id: str) -> bool: ...
